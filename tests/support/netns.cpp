/*
 * Builds a throwaway network namespace with the `ip` tool and moves single threads into it. A
 * Namespace runs its `ip` commands in order and stops at the first required one that fails,
 * leaving the reason in its error text. Inside then switches the calling thread by the namespace's
 * path and switches it back at scope end, so it has to be destroyed on the thread that made it.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/processes.h"

using namespace std::chrono_literals;

namespace testsupport {

int RunIp(const std::vector<std::string>& args, const ScratchDir& dir, std::string& err) {
  std::string cmd = "exec ip";
  // Single quotes keep the shell from splitting an argument, so an argument must not contain one
  // itself. With exec, `ip` takes over the shell's process and a kill by Child reaches it.
  for (const auto& a : args) cmd += " '" + a + "'";
  Child ip({"/bin/sh", "-c", cmd}, dir.sub("ip.out"), dir.sub("ip.err"));
  int rc = ip.ExitCode(30s);
  err = Slurp(dir.sub("ip.err"));
  return rc;
}

Namespace::Namespace(const ScratchDir& dir, const std::string& tag, const std::vector<std::string>& addresses)
    : dir_(dir) {
  static std::atomic<int> seq{0};
  // Process id and counter keep names apart between parallel test programs and within one: tag
  // "relay" in process 1234 first gives "agent-relay-1234-0".
  name_ = "agent-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  if (RunIp({"netns", "add", name_}, dir_, error_) != 0) {
    error_ = "ip netns add " + name_ + ": " + error_;
    return;
  }
  // Set before the interface steps, so that the destructor deletes the namespace even when one of
  // them fails.
  made_ = true;
  const std::string dev = tag + "0", peer = tag + "1";
  std::string ignored;
  if (RunIp({"-n", name_, "link", "add", dev, "type", "dummy"}, dir_, ignored) != 0 &&
      RunIp({"-n", name_, "link", "add", dev, "type", "veth", "peer", "name", peer}, dir_, error_) != 0) {
    error_ = "no dummy or veth interface in " + name_ + ": " + error_;
    return;
  }
  std::vector<std::vector<std::string>> steps = {{"-n", name_, "link", "set", "lo", "up"}};
  for (const auto& a : addresses) {
    std::vector<std::string> step = {"-n", name_, "addr", "add", a, "dev", dev};
    if (a.find(':') != std::string::npos) step.push_back("nodad");
    steps.push_back(step);
  }
  steps.push_back({"-n", name_, "link", "set", dev, "up"});
  for (const auto& s : steps) {
    if (RunIp(s, dir_, error_) != 0) {
      error_ = "ip " + s[2] + " " + s[3] + " in " + name_ + ": " + error_;
      return;
    }
  }
  // A veth end comes up only with its peer.
  RunIp({"-n", name_, "link", "set", peer, "up"}, dir_, ignored);
  ready_ = true;
}

Namespace::~Namespace() {
  if (!made_) return;
  std::string err;
  if (RunIp({"netns", "delete", name_}, dir_, err) != 0) ADD_FAILURE() << "ip netns delete " << name_ << ": " << err;
}

Inside::Inside(const std::string& nsPath) {
  host_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
  entered_ = host_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
  if (target >= 0) ::close(target);
}

Inside::~Inside() {
  if (entered_ && ::setns(host_, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
  if (host_ >= 0) ::close(host_);
}

void Inside::InHost(const std::function<void()>& fn) const {
  // A new thread starts in its creator's namespace, so it must switch itself; the calling thread
  // stays inside throughout.
  std::thread([&] {
    if (::setns(host_, CLONE_NEWNET) == 0) fn();
    else ADD_FAILURE() << "cannot return to the host's network namespace";
  }).join();
}

ino_t NsInode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace testsupport
