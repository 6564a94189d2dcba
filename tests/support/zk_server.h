// A real ZooKeeper server for tests, on a free loopback port in a temporary directory.
//
//   auto& zk = testsupport::ZkServer::Shared();     // one per test program, started on first use
//   zk.ConnectString();                              // "127.0.0.1:<port>"
//   testsupport::PutServiceNode(zk.ConnectString(), "/svc", {{"a", "10.0.0.1", 8000}});
//
// The server is the Debian `zookeeper` package run with the system JRE. Construct servers on the
// test's main thread: the server is told to die with the thread that started it, so a crashed
// test program never leaves one behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace testsupport {

class ZkServer {
 public:
  // Starts a server and waits until it serves sessions. `port` 0 picks a free port. It listens on
  // `address` only (a loopback address, or one inside a namespace of the test's own; "::1" for
  // IPv6). Fails the current test (and leaves Running() false) when it cannot start.
  explicit ZkServer(int port = 0, std::string address = "127.0.0.1");
  ~ZkServer();  // Stop()
  ZkServer(const ZkServer&) = delete;
  ZkServer& operator=(const ZkServer&) = delete;

  // The server shared by the test program; started on first call, stopped at exit.
  static ZkServer& Shared();

  int Port() const { return port_; }
  std::string ConnectString() const;  // "127.0.0.1:<port>", "[::1]:<port>"
  bool Running() const { return pid_ > 0; }
  // SIGTERM, then SIGKILL after a grace period; reaps the process. Keeps the data directory, so a
  // server started again with Restart() has the same nodes (and sessions).
  void Stop();
  // Starts again on the same port and data directory; false when it does not come up. With
  // `keepData` false the data directory is emptied first: a server that lost its data (a rebuilt
  // node), whose sessions and nodes are gone.
  bool Restart(bool keepData = true);
  // Answer to a four-letter command ("ruok", "srvr", ...), empty when the server does not answer.
  std::string FourLetter(const std::string& cmd) const;

 private:
  bool start();
  std::string dir_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A loopback port held bound but not listening (a connection to it is refused, as to a port with
// nothing behind it) until Release: for a server started on it later, without the port being
// taken by someone else in the meantime.
class PortReservation {
 public:
  PortReservation();
  ~PortReservation() { Release(); }
  PortReservation(const PortReservation&) = delete;
  PortReservation& operator=(const PortReservation&) = delete;
  int Port() const { return port_; }
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago.
int FreeLoopbackPort();

// NameNodeContent record bytes for ip and port.
std::string EncodeNameNode(const std::string& ip, uint32_t port);

struct ServiceChild {
  std::string name;  // child node name
  std::string ip;
  uint32_t port = 0;
};

// Creates (or refills) the persistent service node `path` with its parents, and one persistent
// child per entry holding the encoded record. Children not listed are left alone.
common::Status PutServiceNode(const std::string& connect, const std::string& path,
                              const std::vector<ServiceChild>& children);
// Creates or overwrites one persistent node with raw data (parents created as needed).
common::Status PutNode(const std::string& connect, const std::string& path, const std::string& data);
// Deletes a node and everything below it; a missing node is fine.
common::Status DeleteTree(const std::string& connect, const std::string& path);

}  // namespace testsupport
