// soak_heartbeat: the heartbeat service the soak benchmark changes while the agent runs. It answers
// heartbeats, and answers policy pulls with the plugin answer held in a JSON file (the protobuf JSON
// form of telvar3.AgentPluginsResponse, e.g. {"Items": [{"Id": 1, "Frequency": 5, ...}]}), read
// again whenever the file changes, so that a script can add and remove plugins by rewriting it.
//
//   soak_heartbeat --policy FILE [--listen 127.0.0.1:PORT] [--port-file FILE] [--zk CONNECT --node PATH]
//
// Prints one line on standard error per policy read; ends on SIGINT or SIGTERM.
#include <google/protobuf/util/json_util.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "agent/discovery/zk/zk.h"
#include "common/file.h"
#include "log/logger.h"
#include "server.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: soak_heartbeat --policy FILE [--listen 127.0.0.1:PORT] [--port-file FILE]\n"
               "                      [--zk CONNECT --node PATH]\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", policy, portFile, zkConnect, node;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--policy") policy = v;
    else if (a == "--listen") listen = v;
    else if (a == "--port-file") portFile = v;
    else if (a == "--zk") zkConnect = v;
    else if (a == "--node") node = v;
    else {
      usage();
      return 2;
    }
  }
  if (policy.empty()) {
    usage();
    return 2;
  }
  logging::Stop();  // the library would log into ./log/; this service keeps no log

  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  sink::SinkServer server;  // prints nothing: heartbeats and pulls are a few a minute
  if (!server.Start(listen)) {
    std::fprintf(stderr, "soak_heartbeat: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::fprintf(stderr, "soak_heartbeat: listening on %s\n", server.address().c_str());
  if (!portFile.empty()) std::ofstream(portFile) << server.port() << "\n";
  if (!zkConnect.empty() && !node.empty()) {
    std::string created;
    auto st = agent::discovery::zk::RegisterInstance(zkConnect, node, "127.0.0.1",
                                                     static_cast<uint32_t>(server.port()), &created);
    if (!st.ok()) {
      std::fprintf(stderr, "soak_heartbeat: cannot register under %s: %s\n", node.c_str(), st.message().c_str());
      return 1;
    }
    std::fprintf(stderr, "soak_heartbeat: registered %s\n", created.c_str());
  }

  // The policy file is polled rather than watched: it changes every few minutes, and a rewrite by
  // rename or in place is seen the same way. A file that does not parse keeps the last answer.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    std::string last;
    while (!done) {
      auto read = common::ReadFile(policy);
      if (read && *read != last) {
        const std::string& text = last = *read;
        telvar3::AgentPluginsResponse r;
        auto st = google::protobuf::util::JsonStringToMessage(text, &r);
        if (st.ok()) {
          server.SetPluginsAnswer(r);
          std::fprintf(stderr, "soak_heartbeat: policy with %d plugins\n", r.items_size());
        } else {
          std::fprintf(stderr, "soak_heartbeat: %s does not parse, answer kept: %s\n", policy.c_str(),
                       std::string(st.message()).c_str());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) break;
  }
  done = true;
  watcher.join();
  std::fprintf(stderr, "soak_heartbeat: %zu heartbeats, %zu policy pulls\n",
               server.Count("/telvar3.HeartBeater/HeartbeatAlive"), server.Count("/telvar3.HeartBeater/MinePlugins"));
  server.Stop();
  return 0;
}
