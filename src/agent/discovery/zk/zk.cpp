#include "agent/discovery/zk/zk.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/zk_servers.h"
#include "log/logger.h"
#include "namesrv.pb.h"

namespace agent::discovery::zk {

const char* const ErrInvalidServers = "invalid connect string";
const char* const ErrConnect = "can not connect remote servers";

namespace {
const char* const kInvalidPath = "Invalid Path";

// How long one connection attempt waits for its session, in milliseconds. It is atomic so that it
// can be changed while other threads connect; a wait already begun keeps its old limit.
std::atomic<int64_t> gConnectWaitMs{4000};
// Null sends the client's lines to the agent's log instead.
std::atomic<ClientLogFn> gClientLog{nullptr};

common::Status zkError(int rc) { return common::Status::Error(zerror(rc)); }

// The C client writes its own log lines to a stream; ours go to the agent's log at debug level so
// that a down ensemble does not flood standard error with one line per connection attempt.
void clientLog(const char* message) {
  std::string m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
  if (ClientLogFn fn = gClientLog.load()) {
    fn(m.c_str());
    return;
  }
  logging::DEBUG("[zookeeper][client]", m);
}

void quietClient() {
  // Level and log stream are global to the C client, so they are set once, before the first handle
  // is made. The stream stays open because the client goes on writing to it.
  static std::once_flag once;
  std::call_once(once, [] {
    zoo_set_debug_level(ZOO_LOG_LEVEL_WARN);
    // Lines the client writes without a handle (hence without our callback) go nowhere.
    if (FILE* devnull = std::fopen("/dev/null", "w")) zoo_set_log_stream(devnull);
  });
}

}  // namespace

void SetClientLog(ClientLogFn fn) { gClientLog.store(fn); }

namespace {

// The client declares its states and event types as extern const variables, which cannot be case
// labels; hence the chains of comparisons here and in typeOf.
State stateOf(int s) {
  if (s == ZOO_CONNECTED_STATE) return State::HasSession;
  if (s == ZOO_CONNECTING_STATE || s == ZOO_ASSOCIATING_STATE) return State::Connecting;
  if (s == ZOO_EXPIRED_SESSION_STATE) return State::Expired;
  if (s == ZOO_AUTH_FAILED_STATE) return State::AuthFailed;
  if (s == ZOO_NOTCONNECTED_STATE || s == 0) return State::Disconnected;
  return State::Unknown;
}

EventType typeOf(int t) {
  if (t == ZOO_CREATED_EVENT) return EventType::NodeCreated;
  if (t == ZOO_DELETED_EVENT) return EventType::NodeDeleted;
  if (t == ZOO_CHANGED_EVENT) return EventType::NodeDataChanged;
  if (t == ZOO_CHILD_EVENT) return EventType::NodeChildrenChanged;
  if (t == ZOO_SESSION_EVENT) return EventType::Session;
  if (t == ZOO_NOTWATCHING_EVENT) return EventType::NotWatching;
  return EventType::Unknown;
}

// "[a b]": how the log lines print a list of servers.
std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += " ";
    out += v[i];
  }
  return out + "]";
}

// Serves the log lines only, so empty entries are kept as written: "a,b," gives "a", "b" and "".
// The list the client gets comes from clientHosts.
std::vector<std::string> splitServers(const std::string& cs) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = cs.find(',', start);
    out.push_back(cs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::map<std::string, ZkConnPtr>& ZkConnPool() {
  static auto* pool = new std::map<std::string, ZkConnPtr>();  // lives until the process ends
  return *pool;
}
// Guards the pool and stays held through a whole connection attempt, so two callers cannot open
// the same connect string twice. The price is that callers for other connect strings wait too.
std::mutex ZkConnPoolMu;

}  // namespace

int SystemLookup(const std::string& host, const std::string& port, bool addrConfig, std::vector<std::string>& numeric) {
  numeric.clear();
  addrinfo hints{};
  hints.ai_flags = addrConfig ? AI_ADDRCONFIG : 0;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return rc;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    if (std::find(numeric.begin(), numeric.end(), text) == numeric.end()) numeric.emplace_back(text);
  }
  ::freeaddrinfo(res);
  return 0;
}

namespace {

// One entry of the client's host list: `host` as the client's flagged lookup takes it, or the
// numeric addresses an unflagged lookup finds, each in a form the flagged one takes.
common::Status clientEntry(const std::string& hostport, const HostLookup& lookup, std::vector<std::string>& out) {
  const size_t colon = hostport.rfind(':');
  std::string host = hostport.substr(0, colon);
  const std::string port = hostport.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::vector<std::string> found;
  const int flagged = lookup(host, port, true, found);
  if (flagged == 0) {
    out.push_back(host + ":" + port);
    return {};
  }
  if (int plain = lookup(host, port, false, found); plain != 0)
    return common::Status::Error(fmt::format("lookup {}: {}", host, gai_strerror(plain)));
  std::vector<std::string> ignored;
  for (const auto& addr : found) {
    std::vector<std::string> forms = {addr};
    if (addr.find(':') == std::string::npos) forms.push_back("::ffff:" + addr);
    for (const auto& f : forms) {
      if (lookup(f, port, true, ignored) == 0) {
        out.push_back(f + ":" + port);
        break;
      }
    }
  }
  if (out.empty()) return common::Status::Error(fmt::format("lookup {}: {}", host, gai_strerror(flagged)));
  return {};
}

}  // namespace

common::Status ClientHosts(const std::string& connStr, std::string& hosts, const HostLookup& lookup) {
  hosts.clear();
  common::ZkServers servers;
  if (!common::ParseZkServers(connStr, servers)) return common::Status::Error(ErrInvalidServers);
  std::vector<std::string> entries;
  for (const auto& hp : servers.hostports) {
    std::vector<std::string> forms;
    if (auto st = clientEntry(hp, lookup, forms); !st.ok()) return st;
    if (forms.size() != 1 || forms[0] != hp)
      logging::DEBUGF("[zookeeper][connect] %s goes to the client as %s", hp, listText(forms));
    entries.insert(entries.end(), forms.begin(), forms.end());
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) hosts += ",";
    hosts += entries[i];
  }
  hosts += servers.chroot;
  return {};
}

// These checks compare the whole message, so an error with text added around it no longer matches.
// Pass the status on unchanged where a caller still has to tell the kinds apart.
bool IsErrInvalidServers(const common::Status& st) { return !st.ok() && st.message() == ErrInvalidServers; }
bool IsErrConnect(const common::Status& st) { return !st.ok() && st.message() == ErrConnect; }
bool IsConnectionClosed(const common::Status& st) {
  if (st.ok()) return false;
  // The codes after which a new connection may help. Others, such as a missing node, do not match,
  // and fetchWatched returns them without a second try.
  for (int rc : {ZCONNECTIONLOSS, ZCLOSING, ZINVALIDSTATE, ZSESSIONEXPIRED})
    if (st.message() == zerror(rc)) return true;
  return false;
}

std::chrono::milliseconds ConnectWait() { return std::chrono::milliseconds(gConnectWaitMs.load()); }
void SetConnectWait(std::chrono::milliseconds d) { gConnectWaitMs.store(d.count()); }

const char* EventTypeName(EventType t) {
  switch (t) {
    case EventType::NodeCreated: return "EventNodeCreated";
    case EventType::NodeDeleted: return "EventNodeDeleted";
    case EventType::NodeDataChanged: return "EventNodeDataChanged";
    case EventType::NodeChildrenChanged: return "EventNodeChildrenChanged";
    case EventType::Session: return "EventSession";
    case EventType::NotWatching: return "EventNotWatching";
    default: return "Unknown";
  }
}

const char* StateName(State s) {
  switch (s) {
    case State::Disconnected: return "StateDisconnected";
    case State::Connecting: return "StateConnecting";
    case State::HasSession: return "StateHasSession";
    case State::Expired: return "StateExpired";
    case State::AuthFailed: return "StateAuthFailed";
    default: return "StateUnknown";
  }
}

std::string Event::String() const {
  // The doubled braces print as single ones, for example "{EventNodeChildrenChanged
  // StateHasSession /a <nil> host:2181}".
  return fmt::format("{{{} {} {} {} {}}}", EventTypeName(type), StateName(state), path,
                     err.empty() ? "<nil>" : err, server);
}

namespace detail {

// The first event wins and later ones are dropped, so waiters see one fixed result. The callback
// is moved out under the lock and run after it is released: it runs once at most, and may itself
// call Poll on the same watch.
void WatchState::Deliver(Event e) {
  std::function<void()> fire;
  {
    std::lock_guard lk(mu);
    if (ev) return;
    ev = std::move(e);
    fire = std::move(onFire);
  }
  cv.notify_all();
  if (fire) fire();
}

// What the client's callbacks reach through the handle's context. Outlives the handle.
struct Core {
  zhandle_t* zh = nullptr;
  std::mutex mu;
  std::condition_variable_any cv;
  int sessionState = 0;
  std::string cstr;        // the connect string, for the session listener
  bool connected = false;  // had a session once: a later one is a reconnect
  std::chrono::steady_clock::time_point lostAt{};  // when the session was last lost
  // Watches handed to the client and not yet fired, by the context pointer the client holds.
  std::map<WatchState*, std::shared_ptr<WatchState>> watches;
};

}  // namespace detail

namespace {

std::mutex gSessionMu;
SessionFn& sessionListener() {
  static auto* fn = new SessionFn();
  return *fn;
}

void sessionAgain(const std::string& cstr) {
  SessionFn fn;
  {
    std::lock_guard lk(gSessionMu);
    fn = sessionListener();
  }
  if (fn) fn(cstr);
}

// Session events of the handle.
void sessionWatcher(zhandle_t*, int type, int state, const char*, void* ctx) {
  if (type != ZOO_SESSION_EVENT || !ctx) return;
  auto* core = static_cast<detail::Core*>(ctx);
  bool again = false;
  std::string cstr;
  {
    std::lock_guard lk(core->mu);
    again = state == ZOO_CONNECTED_STATE && core->sessionState != ZOO_CONNECTED_STATE && core->connected;
    if (state == ZOO_CONNECTED_STATE) core->connected = true;
    if (state != ZOO_CONNECTED_STATE && core->sessionState == ZOO_CONNECTED_STATE)
      core->lostAt = std::chrono::steady_clock::now();
    core->sessionState = state;
    cstr = core->cstr;
  }
  core->cv.notify_all();
  if (again) sessionAgain(cstr);
}

// Node watches. The client also passes session changes to every watch; a reconnect within the
// session keeps the watch, only an expired (or refused) session ends it.
void nodeWatcher(zhandle_t* zh, int type, int state, const char* path, void* ctx) {
  auto* core = static_cast<detail::Core*>(const_cast<void*>(zoo_get_context(zh)));
  // The pointer serves only as a key for the lookup below. It is not dereferenced, since the watch
  // may already have been taken out of the map and freed.
  auto* key = static_cast<detail::WatchState*>(ctx);
  if (!core || !key) return;
  Event ev;
  if (type == ZOO_SESSION_EVENT) {
    if (state != ZOO_EXPIRED_SESSION_STATE && state != ZOO_AUTH_FAILED_STATE) return;
    // This pair of type and state is what chainStep tests to decide that it must reconnect before
    // it fetches again.
    ev.type = EventType::NotWatching;
    ev.state = State::Disconnected;
  } else {
    ev.type = typeOf(type);
    ev.state = stateOf(state);
  }
  ev.path = path ? path : "";
  if (const char* s = zoo_get_current_server(zh)) ev.server = s;
  std::shared_ptr<detail::WatchState> ws;
  {
    // Whoever removes the entry delivers the event, so this callback and Close cannot both do it.
    // Delivery follows after unlocking, because it runs a caller's callback.
    std::lock_guard lk(core->mu);
    auto it = core->watches.find(key);
    if (it == core->watches.end()) return;
    ws = std::move(it->second);
    core->watches.erase(it);
  }
  ws->Deliver(std::move(ev));
}

}  // namespace

// Blocks until the event arrives or a stop is requested; the latter, like an empty watch, gives
// nullopt. The event is copied and stays stored, so later calls return it again at once.
std::optional<Event> Watch::Wait(std::stop_token stop) const {
  if (!st_) return std::nullopt;
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, stop, [&] { return st_->ev.has_value(); });
  return st_->ev;
}

// As Wait, but bounded by time: nullopt also means that nothing fired within the given duration.
std::optional<Event> Watch::WaitFor(std::chrono::milliseconds d) const {
  if (!st_) return std::nullopt;
  std::unique_lock lk(st_->mu);
  st_->cv.wait_for(lk, d, [&] { return st_->ev.has_value(); });
  return st_->ev;
}

std::optional<Event> Watch::Poll() const {
  if (!st_) return std::nullopt;
  std::lock_guard lk(st_->mu);
  return st_->ev;
}

// Looks for an event and stores the callback under the lock Deliver uses, so an event cannot slip
// in between. If it has already fired, the callback runs here on the caller's thread, outside the
// lock. A second call before the event replaces the first callback.
void Watch::OnFire(std::function<void()> fn) const {
  if (!st_) return;
  {
    std::lock_guard lk(st_->mu);
    if (!st_->ev) {
      st_->onFire = std::move(fn);
      return;
    }
  }
  fn();
}

ZkConn::ZkConn(std::string cstr, std::shared_ptr<detail::Core> core)
    : cstr_(std::move(cstr)), core_(std::move(core)) {}

ZkConn::~ZkConn() { Close(); }

void ZkConn::Close() {
  {
    // The exclusive lock waits for calls in progress, which hold it shared. A second Close finds a
    // null handle and returns, so the destructor may follow an explicit Close.
    std::unique_lock lk(handleMu_);
    if (!core_->zh) return;
    zookeeper_close(core_->zh);  // no callback runs after this returns
    core_->zh = nullptr;
  }
  std::map<detail::WatchState*, std::shared_ptr<detail::WatchState>> left;
  {
    std::lock_guard lk(core_->mu);
    // No watch can be added after this swap, as the calls that register one first see the null
    // handle. The events are delivered without a lock held, and their waiters wake instead of
    // hanging on a dead connection.
    left.swap(core_->watches);
    core_->sessionState = 0;
  }
  for (auto& [key, ws] : left) {
    Event ev;
    ev.type = EventType::NotWatching;
    ev.state = State::Disconnected;
    ev.err = zerror(ZCLOSING);
    ws->Deliver(std::move(ev));
  }
}

std::chrono::milliseconds ZkConn::WithoutSession() const {
  std::lock_guard lk(core_->mu);
  if (!core_->connected || core_->sessionState == ZOO_CONNECTED_STATE) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - core_->lostAt);
}

bool ZkConn::HasSession() const {
  std::shared_lock lk(handleMu_);
  return core_->zh && zoo_state(core_->zh) == ZOO_CONNECTED_STATE;
}

std::string ZkConn::Server() const {
  std::shared_lock lk(handleMu_);
  // A server is reported only while there is a session; otherwise the answer is an empty string.
  if (!core_->zh || zoo_state(core_->zh) != ZOO_CONNECTED_STATE) return "";
  const char* s = zoo_get_current_server(core_->zh);
  return s ? s : "";
}

int64_t ZkConn::SessionId() const {
  std::shared_lock lk(handleMu_);
  // Without a handle the result is 0, which RegisterInstance cannot mistake for an owner because
  // it rules out an owner of 0 first.
  if (!core_->zh) return 0;
  const clientid_t* id = zoo_client_id(core_->zh);
  return id ? id->client_id : 0;
}

common::Status ZkConn::NodeExists(const std::string& path, bool& exists, Stat& stat) {
  exists = false;
  if (path.empty()) return common::Status::Error(kInvalidPath);
  std::shared_lock lk(handleMu_);
  if (!core_->zh) return zkError(ZCLOSING);
  std::memset(&stat, 0, sizeof stat);
  int rc = zoo_exists(core_->zh, path.c_str(), 0, &stat);
  if (rc == ZOK) {
    exists = true;
    return {};
  }
  // A missing node is a successful answer with exists left false. Callers must test exists before
  // they use stat, which is then all zeros.
  if (rc == ZNONODE) return {};
  return zkError(rc);
}

// The common read behind GetNode and GetZNodeWatcher; a null ws means a read without a watch. The
// shared lock is held through the retry, so Close waits for both reads.
common::Status ZkConn::getData(const std::string& path, std::string& data, Stat& stat,
                               const std::shared_ptr<detail::WatchState>& ws) {
  std::shared_lock lk(handleMu_);
  if (!core_->zh) return zkError(ZCLOSING);
  std::vector<char> buf(64 * 1024);
  while (true) {
    // Set again on each pass, since the client overwrites it with the number of bytes it copied.
    int len = static_cast<int>(buf.size());
    std::memset(&stat, 0, sizeof stat);
    int rc;
    if (ws) {
      {
        std::lock_guard cl(core_->mu);
        // Registered before the call because the event can arrive on the client's thread before
        // zoo_wget returns; nodeWatcher would drop an event it cannot find here.
        core_->watches[ws.get()] = ws;
      }
      rc = zoo_wget(core_->zh, path.c_str(), nodeWatcher, ws.get(), buf.data(), &len, &stat);
      if (rc != ZOK) {
        std::lock_guard cl(core_->mu);
        // A failed read leaves nothing to wait for, so the entry must not stay behind until Close.
        core_->watches.erase(ws.get());
      }
    } else {
      rc = zoo_get(core_->zh, path.c_str(), 0, buf.data(), &len, &stat);
    }
    if (rc != ZOK) return zkError(rc);
    // The node grew beyond the buffer: read again with room for all of it. (With a watch the
    // first read already armed it; the second read arms another that fires for the same change,
    // which the caller never waits on.)
    if (stat.dataLength > kMaxNodeData) {
      return common::Status::Error(fmt::format("node {} holds {} bytes, over the limit of {}", path, stat.dataLength,
                                               kMaxNodeData));
    }
    // dataLength is the node's full size even when the copy was cut short. A node of 100000 bytes
    // overruns the first 65536, so the buffer grows to 100000 and the loop reads once more; if the
    // node grew again meanwhile, it repeats.
    if (stat.dataLength > static_cast<int32_t>(buf.size())) {
      buf.resize(stat.dataLength);
      continue;
    }
    // The client reports a length of -1 for a node with null data, such as the parents made by
    // CreateNode; that reads as an empty string.
    data.assign(buf.data(), len < 0 ? 0 : len);
    return {};
  }
}

common::Status ZkConn::GetNode(const std::string& path, std::string& data) {
  data.clear();
  if (path.empty()) return common::Status::Error(kInvalidPath);
  Stat stat;
  return getData(path, data, stat, nullptr);
}

common::Status ZkConn::GetZNodeWatcher(const std::string& path, std::string& data, Stat& stat, Watch& w) {
  data.clear();
  auto ws = std::make_shared<detail::WatchState>();
  auto st = getData(path, data, stat, ws);
  // On failure the caller gets an empty watch, on which Wait and Poll return nullopt at once.
  w = st.ok() ? Watch(ws) : Watch();
  return st;
}

namespace {

// Moves the names the client read into `children`, at most kMaxChildren of them, and frees them.
void takeChildren(const std::string& path, String_vector& names, std::vector<std::string>& children) {
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // size.
  const size_t n = std::min(static_cast<size_t>(std::max(names.count, 0)), kMaxChildren);
  children.reserve(n);
  for (size_t i = 0; i < n; ++i) children.emplace_back(names.data[i]);
  if (names.count > static_cast<int32_t>(kMaxChildren)) {
    logging::WARNF("[zookeeper][children] %s has %d children: the first %d are read", path, names.count,
                   static_cast<int>(kMaxChildren));
  }
  // The strings were copied above, so all the client's names can be freed, including those past
  // the limit.
  deallocate_String_vector(&names);
}

}  // namespace

// Gives bare child names without the parent path; the fetchers put the path and "/" in front
// themselves.
common::Status ZkConn::ListChildren(const std::string& path, std::vector<std::string>& children) {
  children.clear();
  if (path.empty()) return common::Status::Error(kInvalidPath);
  std::shared_lock lk(handleMu_);
  if (!core_->zh) return zkError(ZCLOSING);
  String_vector names{};
  int rc = zoo_get_children(core_->zh, path.c_str(), 0, &names);
  if (rc != ZOK) return zkError(rc);
  takeChildren(path, names, children);
  return {};
}

common::Status ZkConn::GetChildrenWatcher(const std::string& path, std::vector<std::string>& children,
                                          Stat& stat, Watch& w) {
  children.clear();
  std::shared_lock lk(handleMu_);
  if (!core_->zh) return zkError(ZCLOSING);
  std::shared_ptr<detail::WatchState> ws;
  bool fresh = true;
  {
    std::lock_guard cl(core_->mu);
    // Still pending on this connection: the same context arms it again.
    if (w.st_) {
      auto it = core_->watches.find(w.st_.get());
      if (it != core_->watches.end() && it->second == w.st_) {
        ws = w.st_;
        fresh = false;
      }
    }
    if (!ws) {
      ws = std::make_shared<detail::WatchState>();
      core_->watches[ws.get()] = ws;
    }
  }
  w = Watch();
  String_vector names{};
  std::memset(&stat, 0, sizeof stat);
  int rc = zoo_wget_children2(core_->zh, path.c_str(), nodeWatcher, ws.get(), &names, &stat);
  if (rc != ZOK) {
    // A watch armed before stays registered: the client may still hold it.
    if (fresh) {
      std::lock_guard cl(core_->mu);
      core_->watches.erase(ws.get());
    } else {
      w = Watch(ws);
    }
    return zkError(rc);
  }
  takeChildren(path, names, children);
  w = Watch(ws);
  return {};
}

// Makes missing parents from the top down, then the node itself. An existing node is an error, and
// parents already made stay in place if a later step fails.
common::Status ZkConn::CreateNode(const std::string& path, const std::string& data, std::string& created,
                                  bool ephemeral) {
  created.clear();
  if (path.empty() || path.find('/') == std::string::npos) return common::Status::Error(kInvalidPath);
  // world:anyone with read, write, create, delete and admin.
  Id anyone{const_cast<char*>("world"), const_cast<char*>("anyone")};
  ACL acl{ZOO_PERM_ALL, anyone};
  ACL_vector acls{1, &acl};

  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string parent = parts[0];
  // For "/a/b/c" the parts are "", "a", "b" and "c"; the loop makes "/a" and "/a/b" and leaves the
  // last part for the call below.
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    parent += "/" + parts[i];
    bool exists = false;
    Stat stat;
    if (auto st = NodeExists(parent, exists, stat); !st.ok()) return st;
    if (exists) continue;
    // Taken only after NodeExists has returned, because that locks handleMu_ itself and one thread
    // must not lock a shared_mutex twice. Close may run in between, so the handle is tested again.
    std::shared_lock lk(handleMu_);
    if (!core_->zh) return zkError(ZCLOSING);
    // Length -1 with a null buffer makes a node without data. Parents are persistent because an
    // ephemeral node cannot have children.
    int rc = zoo_create(core_->zh, parent.c_str(), nullptr, -1, &acls, ZOO_PERSISTENT, nullptr, 0);
    // Another client making the same parent at the same moment is as good as making it.
    if (rc != ZOK && rc != ZNODEEXISTS) return zkError(rc);
  }

  bool exists = false;
  Stat stat;
  // Gives the clearer message for the usual case. A node made by someone else after this check
  // still fails in zoo_create with the client's own error.
  if (auto st = NodeExists(path, exists, stat); !st.ok()) return st;
  if (exists) return common::Status::Error(fmt::sprintf("[%s]  exists", path));

  std::shared_lock lk(handleMu_);
  if (!core_->zh) return zkError(ZCLOSING);
  std::vector<char> out(path.size() + 64);
  int rc = zoo_create(core_->zh, path.c_str(), data.data(), static_cast<int>(data.size()), &acls,
                      ephemeral ? ZOO_EPHEMERAL : ZOO_PERSISTENT, out.data(), static_cast<int>(out.size()));
  if (rc != ZOK) return zkError(rc);
  created = out.data();
  return {};
}

common::Status ZkConn::SetNode(const std::string& path, const std::string& data) {
  if (path.empty()) return common::Status::Error(kInvalidPath);
  bool exists = false;
  Stat stat;
  if (auto st = NodeExists(path, exists, stat); !st.ok())
    return common::Status::Error(fmt::sprintf("check node[%s] exist fail:%s", path, st.message()));
  if (!exists) return common::Status::Error(fmt::sprintf("node [%s] dosen't exist,can't be setted", path));
  std::shared_lock lk(handleMu_);
  if (!core_->zh) return zkError(ZCLOSING);
  // Passing the version just read makes the write conditional: if another client changed the node
  // since the check, the server refuses instead of losing that change.
  int rc = zoo_set(core_->zh, path.c_str(), data.data(), static_cast<int>(data.size()), stat.version);
  return rc == ZOK ? common::Status() : zkError(rc);
}

common::Status ZkConn::DeleteNode(const std::string& path) {
  if (path.empty()) return common::Status::Error(kInvalidPath);
  bool exists = false;
  Stat stat;
  if (auto st = NodeExists(path, exists, stat); !st.ok()) return st;
  if (!exists) return common::Status::Error(fmt::sprintf("path [\"%s\"] doesn't exist", path));
  std::shared_lock lk(handleMu_);
  if (!core_->zh) return zkError(ZCLOSING);
  // Conditional on the version, as in SetNode. The server also refuses to delete a node that still
  // has children.
  int rc = zoo_delete(core_->zh, path.c_str(), stat.version);
  return rc == ZOK ? common::Status() : zkError(rc);
}

common::Status initZkConn(const std::string& connStr, ZkConnPtr& out, std::stop_token st) {
  out.reset();
  if (connStr.empty()) {
    logging::ERRORF("Connect zk server failed:%s", ErrInvalidServers);
    return common::Status::Error(ErrInvalidServers);
  }
  quietClient();
  auto servers = splitServers(connStr);
  std::string hosts;
  auto core = std::make_shared<detail::Core>();
  core->cstr = connStr;
  if (auto hs = ClientHosts(connStr, hosts); !hs.ok()) {
    // The lookup, not the string, is what failed: say so, rather than "invalid connect string".
    if (!IsErrInvalidServers(hs)) {
      logging::ERRORF("Connect zk servers %s failed:%s", listText(servers), hs.message());
      return hs;
    }
  } else {
    core->zh = zookeeper_init2(hosts.c_str(), sessionWatcher, static_cast<int>(kSessionTimeout.count()),
                               nullptr, core.get(), ZOO_NO_LOG_CLIENTENV, clientLog);
  }
  if (!core->zh) {
    logging::ERRORF("Connect zk servers %s failed:%s", listText(servers), ErrInvalidServers);
    return common::Status::Error(ErrInvalidServers);
  }
  auto conn = ZkConnPtr(new ZkConn(connStr, core));
  bool connected;
  {
    std::unique_lock lk(core->mu);
    core->cv.wait_for(lk, st, ConnectWait(), [&] {
      return core->sessionState == ZOO_CONNECTED_STATE || core->sessionState == ZOO_EXPIRED_SESSION_STATE ||
             core->sessionState == ZOO_AUTH_FAILED_STATE;
    });
    connected = core->sessionState == ZOO_CONNECTED_STATE;
  }
  if (!connected) {
    logging::ERRORF("Connect zk Servers %s failed:%s", listText(servers), ErrConnect);
    conn->Close();
    return common::Status::Error(ErrConnect);
  }
  out = std::move(conn);
  return {};
}

common::Status GetZkInstance(const std::string& connStr, ZkConnPtr& out, std::stop_token st) {
  out.reset();
  std::lock_guard lk(ZkConnPoolMu);
  auto& pool = ZkConnPool();
  static std::set<std::string> replacing;  // connect strings whose session ended, not yet renewed
  if (auto it = pool.find(connStr); it != pool.end()) {
    if (it->second->HasSession()) {
      out = it->second;
      return {};
    }
    it->second->Close();
    pool.erase(it);
    replacing.insert(connStr);
  }
  ZkConnPtr conn;
  if (st.stop_requested()) return common::Status::Error(ErrConnect);
  if (auto s = initZkConn(connStr, conn, st); !s.ok()) return s;
  pool[connStr] = conn;
  out = std::move(conn);
  // A new session in place of one that ended: watches set on the old one are gone.
  if (replacing.erase(connStr)) sessionAgain(connStr);
  return {};
}

void SetSessionListener(SessionFn fn) {
  std::lock_guard lk(gSessionMu);
  sessionListener() = std::move(fn);
}

std::vector<PooledConn> PooledConnections(bool* busy) {
  std::vector<PooledConn> out;
  // Does not wait, because an attempt in progress may hold the lock for the whole ConnectWait.
  // With busy set, the empty list means "not known", not "no connections".
  std::unique_lock lk(ZkConnPoolMu, std::try_to_lock);
  if (busy) *busy = !lk.owns_lock();
  if (!lk.owns_lock()) return out;
  for (const auto& [cs, conn] : ZkConnPool()) out.push_back({cs, conn->HasSession(), conn->Server()});
  return out;
}

void CloseAll() {
  std::map<std::string, ZkConnPtr> taken;
  {
    std::lock_guard lk(ZkConnPoolMu);
    // Emptied under the lock and closed outside it, so slow closes and watch callbacks do not hold
    // up the pool. A later GetZkInstance opens a new connection.
    taken.swap(ZkConnPool());
  }
  for (auto& [cs, conn] : taken) conn->Close();
}

common::Status RegisterInstance(const std::string& connStr, const std::string& serviceNode,
                                const std::string& ip, uint32_t port, std::string* created) {
  ZkConnPtr conn;
  if (auto st = GetZkInstance(connStr, conn); !st.ok()) return st;
  kaltro::namesrv::NameNodeContent rec;
  rec.set_ip(ip);
  rec.set_port(port);
  std::string node = serviceNode;
  while (node.size() > 1 && node.back() == '/') node.pop_back();
  std::string path = node + "/" + ip + ":" + std::to_string(port);
  bool exists = false;
  Stat stat;
  if (auto st = conn->NodeExists(path, exists, stat); !st.ok()) return st;
  if (exists) {
    // An owner of 0 marks a persistent node. Only a node owned by this very session is updated in
    // place; any other is deleted and made again below.
    if (stat.ephemeralOwner != 0 && stat.ephemeralOwner == conn->SessionId()) {
      if (created) *created = path;
      return conn->SetNode(path, rec.SerializeAsString());
    }
    // Left by an earlier run whose session has not timed out yet: the address is ours now.
    if (auto st = conn->DeleteNode(path); !st.ok()) return st;
  }
  std::string made;
  auto st = conn->CreateNode(path, rec.SerializeAsString(), made);
  if (st.ok() && created) *created = made;
  return st;
}

}  // namespace agent::discovery::zk
