/*
 * Runs a real ZooKeeper server as a child java process and fills it with test nodes. The
 * constructor makes a directory and calls start(), which writes the configuration, forks, and
 * polls the server until it serves sessions. dir_ and port_ outlive the process, which is what
 * lets Restart() bring back the same server after Stop(); pid_ is above 0 only while a child is
 * held. The node helpers at the end need just a connect string, and each call opens a ZooKeeper
 * connection of its own.
 */
#include "support/zk_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "namesrv.pb.h"
#include "agent/discovery/zk/zk.h"
#include "support/eventually.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back.
// Nothing holds the port after the close, so another process may take it before the caller does.
// Returns 0 on failure.
int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// The socket stays bound and never listens. SOCK_CLOEXEC keeps a java child started meanwhile from
// inheriting it, which would hold the port beyond Release(). port_ stays 0 on failure.
PortReservation::PortReservation() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

void PortReservation::Release() {
  if (fd_ >= 0) close(fd_);
  // Makes a second call, such as the destructor's after an explicit Release(), do nothing; the old
  // number may by then belong to another descriptor.
  fd_ = -1;
}

ZkServer::ZkServer(int port, std::string address) : address_(std::move(address)) {
  char tmpl[] = "/tmp/zkserver-XXXXXX";
  if (!mkdtemp(tmpl)) {
    ADD_FAILURE() << "zk server: no temp dir";
    return;
  }
  dir_ = tmpl;
  fs::create_directories(dir_ + "/data");
  // Only a picked port is worth another try: someone may take it between FreeLoopbackPort() and
  // the server's own bind. Each attempt picks anew, and start() rewrites the configuration to
  // match.
  bool fixed = port != 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = fixed ? port : FreeLoopbackPort();
    if (start()) return;
    if (fixed) break;  // a chosen port stays chosen
  }
  // The child opens its log for appending, so this text holds the output of all the attempts, not
  // just the last.
  std::ifstream log(dir_ + "/server.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ADD_FAILURE() << "zk server did not start on port " << port_ << ":\n" << text;
}

ZkServer::~ZkServer() {
  // The server must be gone before its directory is removed, as it still writes there. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

ZkServer& ZkServer::Shared() {
  // A failed start is not tried again: later calls get the same object, with Running() false.
  static ZkServer server;
  return server;
}

std::string ZkServer::ConnectString() const {
  // An IPv6 address needs brackets to set its colons apart from the port's: "::1" and 2181 give
  // "[::1]:2181".
  const bool v6 = address_.find(':') != std::string::npos;
  return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

// Must be called with no child running, since it overwrites pid_. Whenever it returns false, pid_
// is -1.
bool ZkServer::start() {
  {
    // The braces around this block close the stream, so the file is complete on disk before the
    // child reads it.
    std::ofstream cfg(dir_ + "/zoo.cfg");
    cfg << "tickTime=500\n"
        << "initLimit=10\nsyncLimit=5\n"
        << "dataDir=" << dir_ << "/data\n"
        << "clientPort=" << port_ << "\n"
        << "clientPortAddress=" << address_ << "\n"
        << "admin.enableServer=false\n"
        << "4lw.commands.whitelist=*\n"
        << "maxSessionTimeout=60000\n"
        // A test's server needs no durability past its own process: a write is not held up by the
        // disk of a loaded machine.
        << "forceSync=no\n";
  }
  // Everything is prepared before fork: the child only calls async-signal-safe functions.
  std::string cp = dir_ + ":/usr/share/java/zookeeper.jar";
  std::string cfgPath = dir_ + "/zoo.cfg";
  std::string logPath = dir_ + "/server.log";
  std::vector<std::string> args = {"java",
                                   "-Xmx256m",
                                   "-XX:+UseSerialGC",
                                   "-XX:TieredStopAtLevel=1",
                                   "-Dzookeeper.admin.enableServer=false",
                                   "-cp",
                                   cp,
                                   "org.apache.zookeeper.server.ZooKeeperServerMain",
                                   cfgPath};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call would never trigger the death signal; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execvp("java", argv.data());
    // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the test program, which would otherwise run or be flushed twice.
    _exit(127);
  }
  pid_ = pid;
  bool exited = false;  // early, e.g. the port was taken
  // Up once it serves: "ruok" is answered as soon as the port is open, while the server may still be
  // loading its data and refusing sessions; "srvr" tells its mode only once it serves them.
  const bool up = Eventually(
      [&] {
        int status;
        // With WNOHANG this gives 0 while the child lives and its pid once it has ended, so a
        // server that dies early ends the wait at once instead of after 60 seconds.
        exited = waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || FourLetter("srvr").find("Mode: ") != std::string::npos;
      },
      60s, 50ms);
  if (exited) {
    // The child is already reaped, so its pid is dropped without a signal: the number may be in
    // use again.
    pid_ = -1;
    return false;
  }
  if (!up) Stop();
  return up;
}

void ZkServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  if (!Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5s, 20ms)) {
    kill(pid_, SIGKILL);
    // The killed child still has to be reaped, or it would stay a zombie.
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

bool ZkServer::Restart(bool keepData) {
  // A running server is left as it is, even with `keepData` false; call Stop() first to lose the
  // data.
  if (Running()) return true;
  if (!keepData) {
    std::error_code ec;
    fs::remove_all(dir_ + "/data", ec);
    fs::create_directories(dir_ + "/data", ec);
  }
  return start();
}

std::string ZkServer::FourLetter(const std::string& cmd) const {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  // Both pointers view the same storage; whichever parse succeeds sets the family and length used
  // below.
  auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, address_.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port_));
    addrLen = sizeof *a4;
  } else if (inet_pton(AF_INET6, address_.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port_));
    addrLen = sizeof *a6;
  } else {
    return "";
  }
  int fd = socket(addr.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return "";
  // Bounds each send and receive to two seconds, so a server that accepts but does not answer
  // cannot hang the polling in start().
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) == 0 &&
      send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size())) {
    // The server closes the connection after its answer, so reading to the end yields all of it.
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, n);
  }
  close(fd);
  return out;
}

std::string EncodeNameNode(const std::string& ip, uint32_t port) {
  kaltro::namesrv::NameNodeContent rec;
  rec.set_ip(ip);
  rec.set_port(port);
  return rec.SerializeAsString();
}

namespace {
// Helpers use a connection of their own, outside the pool the code under test uses.
common::Status helperConn(const std::string& connect, agent::discovery::zk::ZkConnPtr& conn) {
  return agent::discovery::zk::initZkConn(connect, conn);
}

common::Status putNode(agent::discovery::zk::ZkConn& conn, const std::string& path, const std::string& data) {
  bool exists = false;
  agent::discovery::zk::Stat stat;
  if (auto st = conn.NodeExists(path, exists, stat); !st.ok()) return st;
  if (exists) return conn.SetNode(path, data);
  std::string created;
  // Persistent, because an ephemeral node would vanish with the helper's own session.
  return conn.CreateNode(path, data, created, /*ephemeral=*/false);
}

// Children go first, since ZooKeeper refuses to delete a node that still has some. The first
// failure stops the walk and leaves the rest in place.
common::Status deleteTree(agent::discovery::zk::ZkConn& conn, const std::string& path) {
  std::vector<std::string> children;
  if (auto st = conn.ListChildren(path, children); !st.ok()) return st;
  // The root is special only in the joined path: "/" and "svc" must give "/svc", not "//svc".
  for (const auto& c : children)
    if (auto st = deleteTree(conn, (path == "/" ? "" : path) + "/" + c); !st.ok()) return st;
  return conn.DeleteNode(path);
}
}  // namespace

common::Status PutNode(const std::string& connect, const std::string& path, const std::string& data) {
  agent::discovery::zk::ZkConnPtr conn;
  if (auto st = helperConn(connect, conn); !st.ok()) return st;
  return putNode(*conn, path, data);
}

common::Status PutServiceNode(const std::string& connect, const std::string& path,
                              const std::vector<ServiceChild>& children) {
  agent::discovery::zk::ZkConnPtr conn;
  if (auto st = helperConn(connect, conn); !st.ok()) return st;
  // The service node comes first, as ZooKeeper creates no child without its parent. Its own data
  // becomes empty.
  if (auto st = putNode(*conn, path, ""); !st.ok()) return st;
  for (const auto& c : children)
    if (auto st = putNode(*conn, path + "/" + c.name, EncodeNameNode(c.ip, c.port)); !st.ok()) return st;
  return {};
}

common::Status DeleteTree(const std::string& connect, const std::string& path) {
  agent::discovery::zk::ZkConnPtr conn;
  if (auto st = helperConn(connect, conn); !st.ok()) return st;
  bool exists = false;
  agent::discovery::zk::Stat stat;
  // For a missing node st is ok, so this one return covers both the failed check and nothing to
  // delete.
  if (auto st = conn->NodeExists(path, exists, stat); !st.ok() || !exists) return st;
  return deleteTree(*conn, path);
}

}  // namespace testsupport
