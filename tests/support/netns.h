// Network namespaces of a test's own, for tests whose addresses must not exist on the host:
//
//   testsupport::Namespace ns(dir, "relay", {"192.168.101.1/24"});   // lo up, one interface
//   if (!ns.Ready()) GTEST_SKIP() << ns.Error();                     // not root, no ip netns
//   testsupport::Inside inside(ns.Path());                           // this thread inside
//
// The namespace and its interfaces are deleted at scope end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace testsupport {

// `ip ARGS...` run to its end; the exit code, with what it printed on error in `err`.
int RunIp(const std::vector<std::string>& args, const ScratchDir& dir, std::string& err);

// A network namespace with loopback up and one interface ("<tag>0", a dummy where the kernel has
// that driver, else a veth pair with both ends inside) holding `addresses` ("a.b.c.d/24",
// "fd00::1/64"; IPv6 ones skip duplicate address detection, so they are usable at once).
class Namespace {
 public:
  Namespace(const ScratchDir& dir, const std::string& tag, const std::vector<std::string>& addresses);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }
  std::string Path() const { return "/var/run/netns/" + name_; }

 private:
  const ScratchDir& dir_;
  std::string name_;
  std::string error_;
  bool made_ = false;
  bool ready_ = false;
};

// The calling thread inside a network namespace until scope end. Sockets it opens and processes
// and threads it starts meanwhile belong to that namespace.
class Inside {
 public:
  explicit Inside(const std::string& nsPath);
  ~Inside();
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  bool Entered() const { return entered_; }
  // Runs `fn` on a thread of the host's namespace (no traffic: for reading its tables).
  void InHost(const std::function<void()>& fn) const;

 private:
  int host_ = -1;
  bool entered_ = false;
};

// The inode that names a namespace (of /proc/PID/ns/net, or of a bind mount of one); 0 if unknown.
ino_t NsInode(const std::string& path);

}  // namespace testsupport
