// A small wrapper over the ZooKeeper C client: a process-wide pool of sessions keyed by connect
// string, node operations with errors as values, and one-shot watches that a thread can wait on.
#pragma once

#include <zookeeper/zookeeper.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/status.h"

namespace agent::discovery::zk {

// Errors of the wrapper; compare texts with IsErrInvalidServers / IsErrConnect.
extern const char* const ErrInvalidServers;  // "invalid connect string"
extern const char* const ErrConnect;         // "can not connect remote servers"
bool IsErrInvalidServers(const common::Status& st);
bool IsErrConnect(const common::Status& st);
// True for errors that mean the connection or its session is gone (lost, closing, expired), after
// which a fresh connection is needed.
bool IsConnectionClosed(const common::Status& st);

// Where the C client's own diagnostics go: by default the agent's log at debug level. A program
// without the agent's log (the sink) sends them elsewhere; set before the first connection. The
// function gets one line without its line end.
using ClientLogFn = void (*)(const char* line);
void SetClientLog(ClientLogFn fn);

// A lookup of one server entry as the C client makes it: getaddrinfo of `host` and `port` for TCP,
// with AI_ADDRCONFIG when `addrConfig` is set (as the client always does). Returns 0 with the
// numeric hosts found in `numeric`, or a getaddrinfo error code.
using HostLookup = std::function<int(const std::string& host, const std::string& port, bool addrConfig,
                                     std::vector<std::string>& numeric)>;
int SystemLookup(const std::string& host, const std::string& port, bool addrConfig, std::vector<std::string>& numeric);

// The host list handed to the C client for a connect string: every entry as "host:port" (2181
// where the port is missing), the chroot of the last entry after them. The client reads an IPv6
// host without brackets, and looks each entry up with AI_ADDRCONFIG, which on a host whose only
// addresses beyond loopback are IPv6 refuses an IPv4 literal such as 127.0.0.1 (and the other
// way round). An entry that lookup refuses goes to the client as the numeric addresses an
// unflagged lookup finds, each in a form the flagged one takes (an IPv4 address as
// ::ffff:a.b.c.d on an IPv6-only host). A malformed string gives ErrInvalidServers; an entry no
// form of which the lookup takes gives "lookup HOST: REASON".
common::Status ClientHosts(const std::string& connStr, std::string& hosts, const HostLookup& lookup = SystemLookup);

// Session timeout requested from the servers.
inline constexpr std::chrono::milliseconds kSessionTimeout{4000};
// What the agent reads from the ensemble is bounded: node data (a name record is a few dozen bytes)
// and the children of a node (one per service instance).
inline constexpr int32_t kMaxNodeData = 1 << 20;
inline constexpr size_t kMaxChildren = 4096;

// How long initZkConn waits for the first session before giving up with ErrConnect. Without a
// limit an unreachable ensemble would hold every caller (and the agent's start) for ever.
std::chrono::milliseconds ConnectWait();
void SetConnectWait(std::chrono::milliseconds d);

using Stat = ::Stat;

enum class EventType { Unknown, NodeCreated, NodeDeleted, NodeDataChanged, NodeChildrenChanged, Session, NotWatching };
enum class State { Unknown, Disconnected, Connecting, HasSession, Expired, AuthFailed };

struct Event {
  EventType type = EventType::Unknown;
  State state = State::Unknown;
  std::string path;
  std::string err;  // empty when none
  std::string server;
  // "{EventNodeChildrenChanged StateHasSession /svc <nil> 127.0.0.1:2181}"
  std::string String() const;
};
const char* EventTypeName(EventType t);
const char* StateName(State s);

namespace detail {
struct WatchState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Event> ev;
  std::function<void()> onFire;
  void Deliver(Event e);
};
struct Core;
}  // namespace detail

// A one-shot watch: delivers exactly one event, either the node change it was set for or a
// NotWatching event with state Disconnected when the client drops it (session expired, closed).
class Watch {
 public:
  Watch() = default;
  bool Valid() const { return st_ != nullptr; }
  // Blocks until the event arrives; nullopt when `stop` is requested first (or the watch is empty).
  std::optional<Event> Wait(std::stop_token stop = {}) const;
  // Waits at most `d`; nullopt on time-out.
  std::optional<Event> WaitFor(std::chrono::milliseconds d) const;
  // The event if it has arrived; nullopt otherwise (never waits).
  std::optional<Event> Poll() const;
  // Calls `fn` once when the event arrives, on the client's event thread (at once, here, when it
  // already has); for a waiter that is woken rather than blocked. `fn` must be quick.
  void OnFire(std::function<void()> fn) const;

 private:
  friend class ZkConn;
  explicit Watch(std::shared_ptr<detail::WatchState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::WatchState> st_;
};

// One ZooKeeper client connection and its session.
class ZkConn {
 public:
  ~ZkConn();
  ZkConn(const ZkConn&) = delete;
  ZkConn& operator=(const ZkConn&) = delete;

  const std::string& cstr() const { return cstr_; }
  bool HasSession() const;
  // The server currently connected to ("127.0.0.1:2181"), empty when none.
  std::string Server() const;
  // Session id (0 when closed).
  int64_t SessionId() const;
  // How long the connection has been without its session since it last had one (zero while it
  // has it, or before it ever had one).
  std::chrono::milliseconds WithoutSession() const;
  // Ends the session; pending watches receive NotWatching. Later operations fail with the
  // client's closing error.
  void Close();

  // Creates the node with its missing parents (persistent, without data). The node itself is
  // ephemeral unless `ephemeral` is false.
  common::Status CreateNode(const std::string& path, const std::string& data, std::string& created,
                            bool ephemeral = true);
  common::Status SetNode(const std::string& path, const std::string& data);
  // Data beyond kMaxNodeData is refused.
  common::Status GetNode(const std::string& path, std::string& data);
  common::Status DeleteNode(const std::string& path);
  // At most kMaxChildren names; the rest are left out with a log line.
  common::Status ListChildren(const std::string& path, std::vector<std::string>& children);
  common::Status GetZNodeWatcher(const std::string& path, std::string& data, Stat& stat, Watch& w);
  // When `w` is a watch of this connection that has not fired, it is armed again (the client
  // and the server keep one watch per path for it, not one per call): after a reconnect, which
  // may or may not have kept the session's watches, the read costs no second watch.
  common::Status GetChildrenWatcher(const std::string& path, std::vector<std::string>& children,
                                    Stat& stat, Watch& w);
  common::Status NodeExists(const std::string& path, bool& exists, Stat& stat);

 private:
  friend common::Status initZkConn(const std::string& connStr, std::shared_ptr<ZkConn>& out, std::stop_token st);
  ZkConn(std::string cstr, std::shared_ptr<detail::Core> core);
  common::Status getData(const std::string& path, std::string& data, Stat& stat,
                         const std::shared_ptr<detail::WatchState>& ws);

  std::string cstr_;
  std::shared_ptr<detail::Core> core_;
  // Held shared by every operation and exclusively by Close, so the handle is never used after
  // it was freed.
  mutable std::shared_mutex handleMu_;
};

using ZkConnPtr = std::shared_ptr<ZkConn>;

// A pooled connection with a live session for the connect string, made when missing. Holds the
// pool lock for the whole call, including the wait for a new session; a stop asked through `st`
// ends that wait at once (ErrConnect).
common::Status GetZkInstance(const std::string& connStr, ZkConnPtr& out, std::stop_token st = {});
// A new connection outside the pool: waits up to ConnectWait() for the session, or until `st` asks
// to stop.
common::Status initZkConn(const std::string& connStr, ZkConnPtr& out, std::stop_token st = {});
// The pooled connections as they are now, without waiting: connect string and whether its session
// is up. Empty while another caller holds the pool (it is making a connection).
struct PooledConn {
  std::string connStr;
  bool hasSession = false;
  std::string server;  // the server connected to, empty when none
};
std::vector<PooledConn> PooledConnections(bool* busy = nullptr);
// Closes and forgets every pooled connection (clean stop, tests).
void CloseAll();

// Called with the connect string whenever a pooled connection has a session again after losing
// its link (a reconnect, which may or may not have kept the session), and whenever the pool takes
// a new session in place of one that ended: what watches the ensemble reads again and re-arms.
// Runs on the client's event thread or the caller of GetZkInstance, and must be quick.
using SessionFn = std::function<void(const std::string& connStr)>;
void SetSessionListener(SessionFn fn);

// Registers an instance (ip, port) of a service: an ephemeral child "ip:port" of `serviceNode`
// holding its encoded NameNodeContent record, created with the missing parents, on the pooled
// connection of `connStr`. A stale node of another (dead) session for the same address is
// replaced. The node lives as long as this process's session. `created` gets the child's path.
common::Status RegisterInstance(const std::string& connStr, const std::string& serviceNode,
                                const std::string& ip, uint32_t port, std::string* created = nullptr);

}  // namespace agent::discovery::zk
