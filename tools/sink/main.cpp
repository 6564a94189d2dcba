// sink: a transfer + heartbeat service that prints every request it receives as one JSON line.
//
//   sink [--listen 127.0.0.1:PORT] [--fail] [--hang] [--invalid N] [--control FILE]
//        [--port-file FILE] [--zk CONNECT --node PATH] [--log FILE]
//        [--count FILE [--dedup-window SECONDS] [--track METRIC]]
//
// With --count the sink keeps and prints no request: it appends one line per second of arrivals to
// FILE (calls, samples, repeated samples, distinct callers) and, when it stops, the totals and the
// timestamps of METRIC per endpoint, so that a long run with many agents stays within bounds.
//
// The ZooKeeper client's diagnostics go to standard error, or appended to --log FILE; the sink
// writes no other files than the ones named.
//
// At run time: SIGUSR1 toggles --fail, SIGUSR2 toggles --hang; a control file, read every 200 ms,
// sets the whole mode from its words: "fail", "hang", "invalid N", "accept N" (of the transfer
// updates from then on, answer N and fail the rest), "stamp" (each printed line carries "received",
// its arrival in ms since the epoch); anything else, e.g. "ok", clears.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/file.h"
#include "counts.h"
#include "log/logger.h"
#include "server.h"
#include "agent/discovery/zk/zk.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: sink [--listen 127.0.0.1:PORT] [--fail] [--hang] [--invalid N] [--control FILE]\n"
               "            [--port-file FILE] [--zk CONNECT --node PATH] [--log FILE]\n"
               "            [--count FILE [--dedup-window SECONDS] [--track METRIC]]\n");
}

FILE* gDiagnostics = stderr;

void zkClientLine(const char* line) {
  std::fprintf(gDiagnostics, "sink: zookeeper: %s\n", line);
  std::fflush(gDiagnostics);
}

void applyControl(sink::SinkServer& s, const std::string& text) {
  std::istringstream in(text);
  bool fail = false, hang = false, stamp = false;
  int64_t invalid = 0, accept = -1;
  std::string w;
  while (in >> w) {
    if (w == "fail") fail = true;
    if (w == "hang") hang = true;
    if (w == "invalid") in >> invalid;
    if (w == "accept") in >> accept;
    if (w == "stamp") stamp = true;
  }
  s.SetFail(fail);
  s.SetHang(hang);
  s.SetInvalid(invalid);
  s.SetAcceptLimit(accept);
  s.SetStamp(stamp);
  std::string extra;
  if (accept >= 0) extra += " accept=" + std::to_string(accept);
  if (stamp) extra += " stamp=1";
  std::fprintf(stderr, "sink: mode fail=%d hang=%d invalid=%lld%s\n", fail, hang, (long long)invalid, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", control, portFile, zkConnect, node, logPath, countPath, track;
  int64_t dedupWindow = 600;
  bool fail = false, hang = false;
  int64_t invalid = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") listen = next();
    else if (a == "--fail") fail = true;
    else if (a == "--hang") hang = true;
    else if (a == "--invalid") invalid = std::atoll(next().c_str());
    else if (a == "--control") control = next();
    else if (a == "--port-file") portFile = next();
    else if (a == "--zk") zkConnect = next();
    else if (a == "--node") node = next();
    else if (a == "--log") logPath = next();
    else if (a == "--count") countPath = next();
    else if (a == "--dedup-window") dedupWindow = std::atoll(next().c_str());
    else if (a == "--track") track = next();
    else {
      usage();
      return 2;
    }
  }

  // The agent's library logs into ./log/ by default; the sink keeps no log of its own. What the
  // ZooKeeper client has to say goes to standard error or --log, and the wrapper's own failures
  // come back as the errors printed below.
  logging::Stop();
  if (!logPath.empty()) {
    gDiagnostics = std::fopen(logPath.c_str(), "a");
    if (!gDiagnostics) {
      std::fprintf(stderr, "sink: cannot open %s\n", logPath.c_str());
      return 2;
    }
  }
  agent::discovery::zk::SetClientLog(zkClientLine);

  // Signals are taken by sigwait below; block them before any server thread exists.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::mutex outMu;
  auto printLine = [&outMu](const std::string& line) {
    std::lock_guard lk(outMu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  FILE* countOut = nullptr;
  if (!countPath.empty()) {
    countOut = std::fopen(countPath.c_str(), "a");
    if (!countOut) {
      std::fprintf(stderr, "sink: cannot open %s\n", countPath.c_str());
      return 2;
    }
  }
  sink::Counts counts(dedupWindow, track);
  auto wallSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  sink::SinkServer server(countOut ? std::function<void(const std::string&)>() : printLine);
  if (countOut) {
    server.SetKeep(false);
    server.SetObserver([&counts, &wallSeconds](const std::string& method, const google::protobuf::Message& req) {
      counts.Record(method, req, wallSeconds());
    });
  }
  server.SetFail(fail);
  server.SetHang(hang);
  server.SetInvalid(invalid);
  if (!server.Start(listen)) {
    std::fprintf(stderr, "sink: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::fprintf(stderr, "sink: listening on %s\n", server.address().c_str());
  if (!portFile.empty()) {
    std::ofstream(portFile) << server.port() << "\n";
  }

  if (!zkConnect.empty() && !node.empty()) {
    // Registers this sink as an instance of every service node named (comma-separated), so that
    // an agent pointed at the same ZooKeeper finds it for its transfer and heartbeat calls.
    size_t pos = 0;
    while (pos <= node.size()) {
      size_t comma = node.find(',', pos);
      std::string one = node.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      pos = comma == std::string::npos ? node.size() + 1 : comma + 1;
      if (one.empty()) continue;
      std::string created;
      auto st = agent::discovery::zk::RegisterInstance(zkConnect, one, "127.0.0.1", static_cast<uint32_t>(server.port()), &created);
      if (!st.ok()) {
        std::fprintf(stderr, "sink: cannot register under %s: %s\n", one.c_str(), st.message().c_str());
        return 1;
      }
      std::fprintf(stderr, "sink: registered %s\n", created.c_str());
    }
  }

  std::atomic<bool> done{false};
  std::thread flusher;
  if (countOut) {
    flusher = std::thread([&] {
      while (!done) {
        counts.Flush(countOut, wallSeconds());
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  std::thread watcher;
  if (!control.empty()) {
    watcher = std::thread([&] {
      std::string last;
      bool first = true;
      while (!done) {
        auto text = common::ReadFile(control);
        if (text && (first || *text != last)) {
          applyControl(server, *text);
          last = *text;
          first = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      server.SetFail(!server.fail());
      std::fprintf(stderr, "sink: fail=%d\n", server.fail());
    } else if (sig == SIGUSR2) {
      server.SetHang(!server.hang());
      std::fprintf(stderr, "sink: hang=%d\n", server.hang());
    } else {
      break;
    }
  }
  done = true;
  if (watcher.joinable()) watcher.join();
  if (flusher.joinable()) flusher.join();
  server.Stop();
  if (countOut) {
    counts.Final(countOut);
    std::fclose(countOut);
  }
  return 0;
}
