// The HTTP API's listeners and connections, on the agent's one network loop: accepting, waiting for
// a request, reading its headers and sending the answer happen there without blocking, so an idle
// keep-alive connection or a client slow to read its answer costs its socket and a small buffer,
// and no thread. The library reads the rest of a request and its route makes the answer on a small
// pool of workers, since routes may block (a push forwards to the transfer service, a profile takes
// its seconds).
#include <event2/event.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "agent/config/config.h"
#include "agent/http/connection.h"
#include "agent/http/server.h"
#include "common/event_loop.h"
#include "common/file.h"
#include "common/thread_name.h"
#include "log/logger.h"

namespace agent::http {

namespace {

using Clock = std::chrono::steady_clock;

// The workers that serve requests: a few wait all the time, more are started while requests wait
// for one, up to a bound, and end after a while without work. Requests of privileged connections
// (root's and the agent's own user's on loopback) go ahead of the others and have workers beyond the
// bound kept for them, so that whatever others keep busy they are served at once.
class Workers {
 public:
  Workers(size_t permanent, size_t cap, size_t reserved) : permanent_(permanent), cap_(cap), reserved_(reserved) {}

  void Post(std::function<void()> fn, bool privileged) {
    std::lock_guard lk(mu_);
    (privileged ? first_ : rest_).push_back(std::move(fn));
    if (idle_ >= first_.size() + rest_.size()) {
      work_.notify_one();
      return;
    }
    if (threads_ < cap_ + (privileged ? reserved_ : 0)) {
      try {
        std::thread([this] { run(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // No thread to be had: the request waits for a running worker.
      }
    }
    work_.notify_one();
  }

 private:
  static constexpr auto kIdleEnd = std::chrono::seconds(10);

  void run() {
    common::SetThreadName("http");
    std::unique_lock lk(mu_);
    for (;;) {
      while (first_.empty() && rest_.empty()) {
        ++idle_;
        const bool woken = work_.wait_for(lk, kIdleEnd, [&] { return !first_.empty() || !rest_.empty(); });
        --idle_;
        if (!woken && threads_ > permanent_) {
          --threads_;
          return;
        }
      }
      auto& queue = !first_.empty() ? first_ : rest_;
      auto fn = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      fn();
      fn = nullptr;  // what the task held goes before the worker waits again
      lk.lock();
    }
  }

  const size_t permanent_;
  const size_t cap_;
  const size_t reserved_;
  std::mutex mu_;
  std::condition_variable work_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  std::deque<std::function<void()>> first_;  // privileged connections' requests
  std::deque<std::function<void()>> rest_;
};

// One worker stays for the next request; the others end once idle, so a burst leaves no threads.
constexpr size_t kPermanentWorkers = 1;
// As many as connections had threads before they waited on the loop: a client that trickles its
// body holds a worker until its deadline.
constexpr size_t kMaxWorkers = 512;
// Beyond the bound, for root and the agent's user on loopback.
constexpr size_t kReservedWorkers = 64;

// Descriptors the connections leave to everything else the agent opens (files, commands, RPC
// channels, ZooKeeper); and the soft limit the agent raises itself to, within the hard one.
constexpr rlim_t kReservedFiles = 256;
constexpr rlim_t kMostFiles = 65536;

// How long, and how much, of a body left unread is still taken in and dropped after the answer.
constexpr auto kDropUnreadFor = std::chrono::seconds(2);
constexpr uint64_t kDropUnreadBytes = 64ull << 20;
// A pause of accepting when descriptors ran out and no idle connection could give one back.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
constexpr size_t kReadChunk = 16384;

struct Group;

// A bound server and the address it listens on, for messages.
struct Listening {
  std::shared_ptr<httplib::Server> srv;
  std::string address;
  Group* group = nullptr;
  event* ev = nullptr;     // readable: connections to accept
  event* pause = nullptr;  // accepting again after a pause
};

// The listeners one call serves (StartHttp, startHttp4BareMetal) and the one that failed. Kept to the
// end of the process, as connections and events refer to them.
struct Group {
  std::vector<std::unique_ptr<Listening>> listeners;
  const Listening* failed = nullptr;
  bool fatal = false;  // a listener that fails ends the process (StartHttp's)
};

// A connection; only the loop's thread touches it, except a worker while it serves a request.
struct Conn {
  enum class At { Idle, Head, Busy, Writing, Draining };
  int fd = -1;
  Listening* listening = nullptr;
  Admission admission;
  std::unique_ptr<Connection, void (*)(Connection*)> state{nullptr, nullptr};
  event* ev = nullptr;     // readable
  event* wev = nullptr;    // writable, while an answer waits for the client to take it
  event* timer = nullptr;  // the idle time-out, the headers' deadline, the write time-out, the end of a drain
  At at = At::Idle;
  std::string in;   // what was read of the request ahead
  std::string out;  // the answer being sent
  size_t sent = 0;  // of it
  Served how = Served::KeepOpen;  // what follows the answer
  size_t served = 0;
  bool listedIdle = false;
  std::list<Conn*>::iterator idleAt;
  uint64_t dropped = 0;
};

struct Net {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<httplib::Server>> all;  // every server made
  bool stopping = false;
  size_t open = 0;  // connections not yet closed
  // The loop's thread only:
  std::vector<Group*> groups;
  std::unordered_set<Conn*> conns;
  std::list<Conn*> idle;  // waiting for their next request, longest first
  size_t cap = 1024;
  Workers workers{kPermanentWorkers, kMaxWorkers, kReservedWorkers};

  std::shared_ptr<httplib::Server> make(Listener which) {
    auto srv = NewServer(which);
    std::lock_guard lk(mu);
    all.push_back(srv);
    return srv;
  }
};

Net& net() {
  static Net* n = new Net();  // used by the loop and the workers until the process ends
  return *n;
}

bool stopping() {
  std::lock_guard lk(net().mu);
  return net().stopping;
}

event_base* base() { return common::NetLoop().Base(); }

void arm(Conn* c, std::chrono::milliseconds in) {
  const auto ms = std::max<int64_t>(in.count(), 0);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  evtimer_add(c->timer, &tv);
}

void armAt(Conn* c, Clock::time_point at) {
  arm(c, std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()) + std::chrono::milliseconds(1));
}

void unlistIdle(Conn* c) {
  if (!c->listedIdle) return;
  net().idle.erase(c->idleAt);
  c->listedIdle = false;
}

void closeConn(Conn* c) {
  Net& n = net();
  unlistIdle(c);
  event_free(c->ev);
  if (c->wev) event_free(c->wev);
  event_free(c->timer);
  ::shutdown(c->fd, SHUT_RDWR);
  ::close(c->fd);
  Release(*c->listening->srv, c->admission);
  n.conns.erase(c);
  delete c;
  {
    std::lock_guard lk(n.mu);
    --n.open;
  }
  n.cv.notify_all();
}

// Closes the connection that has waited longest for its next request; false when none waits.
bool closeOldestIdle() {
  Net& n = net();
  if (n.idle.empty()) return false;
  closeConn(n.idle.front());
  return true;
}

void waitForRequest(Conn* c) {
  c->at = Conn::At::Idle;
  c->idleAt = net().idle.insert(net().idle.end(), c);
  c->listedIdle = true;
  arm(c, std::chrono::seconds(KeepAliveSeconds(*c->listening->srv)));
}

void dispatch(Conn* c);
void onWritable(int fd, short, void* arg);

// The first bytes of a request are in: its headers are awaited until their deadline.
void beginRequest(Conn* c) {
  unlistIdle(c);
  c->at = Conn::At::Head;
  RequestBegun(*c->state);
  evtimer_del(c->timer);
  armAt(c, HeadersDue(*c->state));
  if (HeadersRead(c->in)) {
    dispatch(c);
  } else {
    event_add(c->ev, nullptr);
  }
}

// The answer is sent: the connection closes, drains or waits for its next request.
void answered(Conn* c) {
  const Served how = c->how;
  c->out.clear();
  c->out.shrink_to_fit();
  c->sent = 0;
  if (stopping() || how == Served::Close) {
    closeConn(c);
    return;
  }
  if (how == Served::CloseAfterDrain) {
    // A client still sending the body reads the answer only once it is sent, and a close with
    // unread bytes would reset the connection and lose the answer: the answer is ended with a half
    // close and what still arrives is read and dropped, for a short while and up to a bound.
    ::shutdown(c->fd, SHUT_WR);
    c->at = Conn::At::Draining;
    c->in.clear();
    c->in.shrink_to_fit();
    arm(c, std::chrono::duration_cast<std::chrono::milliseconds>(kDropUnreadFor));
    event_add(c->ev, nullptr);
    return;
  }
  ++c->served;
  if (!c->in.empty()) {  // the next request was sent ahead
    beginRequest(c);
    return;
  }
  c->in.shrink_to_fit();
  event_add(c->ev, nullptr);
  waitForRequest(c);
}

// Sends what the client takes of the answer; the rest when it takes more, within the write time-out.
void sendAnswer(Conn* c) {
  while (c->sent < c->out.size()) {
    const ssize_t n = ::send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
    if (n > 0) {
      c->sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!c->wev) c->wev = event_new(base(), c->fd, EV_WRITE | EV_PERSIST, &onWritable, c);
      event_add(c->wev, nullptr);
      arm(c, WriteTimeout(*c->listening->srv));
      return;
    }
    closeConn(c);  // the client has gone
    return;
  }
  if (c->wev) event_del(c->wev);
  evtimer_del(c->timer);
  answered(c);
}

void onWritable(int, short, void* arg) { sendAnswer(static_cast<Conn*>(arg)); }

// Back on the loop from the worker, with the answer to send.
void served(Conn* c, Served how) {
  c->how = how;
  c->at = Conn::At::Writing;
  c->sent = 0;
  sendAnswer(c);
}

void dispatch(Conn* c) {
  event_del(c->ev);
  evtimer_del(c->timer);
  c->at = Conn::At::Busy;
  const bool last = c->served + 1 >= KeepAliveMax(*c->listening->srv);
  net().workers.Post(
      [c, last] {
        const Served how = ServeRequest(*c->listening->srv, c->fd, *c->state, c->in, c->out, last);
        common::NetLoop().Post([c, how] { served(c, how); });
      },
      c->admission.privileged);
}

void onReadable(int fd, short, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  char buf[kReadChunk];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    closeConn(c);
    return;
  }
  if (c->at == Conn::At::Draining) {
    c->dropped += static_cast<uint64_t>(n);
    if (c->dropped >= kDropUnreadBytes) closeConn(c);
    return;
  }
  c->in.append(buf, static_cast<size_t>(n));
  if (c->at == Conn::At::Idle) {
    beginRequest(c);
  } else if (HeadersRead(c->in)) {
    dispatch(c);
  }
}

// The idle time-out, the headers' deadline (the connection is closed unanswered), the write
// time-out, the drain's end.
void onTimer(int, short, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  if (c->at != Conn::At::Busy) closeConn(c);
}

void accepted(Listening* l, int sock) {
  Net& n = net();
  const Admission a = Admit(*l->srv, sock);
  if (!a.admitted) {
    ::close(sock);
    return;
  }
  // At the cap, the connection idle longest makes room.
  if (n.conns.size() >= n.cap && !closeOldestIdle()) {
    Release(*l->srv, a);
    ::close(sock);
    return;
  }
  auto* c = new Conn;
  c->fd = sock;
  c->listening = l;
  c->admission = a;
  c->state = NewConnection();
  c->ev = event_new(base(), sock, EV_READ | EV_PERSIST, &onReadable, c);
  c->timer = evtimer_new(base(), &onTimer, c);
  n.conns.insert(c);
  {
    std::lock_guard lk(n.mu);
    ++n.open;
  }
  event_add(c->ev, nullptr);
  waitForRequest(c);
}

void failed(Listening* l) {
  if (l->group->fatal && !stopping()) {
    STDERR_FATAL(fmt::format("[ERROR][http][StartHttp] http: Server closed {}", l->address), 1);
  }
  for (auto& other : l->group->listeners) {
    if (other->ev) event_del(other->ev);
    if (other->pause) evtimer_del(other->pause);
  }
  {
    std::lock_guard lk(net().mu);
    if (!l->group->failed) l->group->failed = l;
  }
  net().cv.notify_all();
}

void onAcceptable(int fd, short, void* arg) {
  auto* l = static_cast<Listening*>(arg);
  // A bounded batch, so that a flood of connections does not hold the loop from the others.
  for (int i = 0; i < 64; ++i) {
    const int sock = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (sock >= 0) {
      accepted(l, sock);
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: an idle connection gives its descriptor back, or the pending
      // connection waits a moment.
      if (closeOldestIdle()) continue;
      event_del(l->ev);
      timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kAcceptPause).count())};
      evtimer_add(l->pause, &tv);
      return;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO || errno == EPERM) continue;
    failed(l);
    return;
  }
}

void onPauseEnd(int, short, void* arg) {
  auto* l = static_cast<Listening*>(arg);
  if (!stopping() && !l->group->failed) event_add(l->ev, nullptr);
}

// The soft limit of descriptors up to the hard one (within kMostFiles), and the connections it
// leaves room for.
size_t raiseFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024 - kReservedFiles;
  const rlim_t want = std::min<rlim_t>(r.rlim_max, kMostFiles);
  if (r.rlim_cur < want) {
    r.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &r);
    ::getrlimit(RLIMIT_NOFILE, &r);
  }
  return r.rlim_cur > 2 * kReservedFiles ? r.rlim_cur - kReservedFiles : r.rlim_cur / 2;
}

// Serves the group's listeners on the loop. With `wait`, until the stop: the listener that failed
// (its listening socket went bad), or nullptr at the stop once every connection has closed.
const Listening* serve(Group* group, bool wait) {
  Net& n = net();
  Group& g = *group;
  const size_t cap = raiseFileLimit();
  bool stopped = false;
  common::NetLoop().RunAndWait([&] {
    if (stopping()) {
      stopped = true;
      return;
    }
    n.cap = cap;
    n.groups.push_back(group);
    for (auto& l : g.listeners) {
      const int fd = ListeningSocket(*l->srv);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      l->group = &g;
      l->ev = event_new(base(), fd, EV_READ | EV_PERSIST, &onAcceptable, l.get());
      l->pause = evtimer_new(base(), &onPauseEnd, l.get());
      event_add(l->ev, nullptr);
    }
  });
  if (stopped) {
    for (auto& l : g.listeners) CloseListener(*l->srv);  // bound after the stop closed the others
    delete group;
    return nullptr;
  }
  if (!wait) return nullptr;
  std::unique_lock lk(n.mu);
  n.cv.wait(lk, [&] { return g.failed != nullptr || (n.stopping && n.open == 0); });
  return g.failed;
}

std::unique_ptr<Listening> listening(std::shared_ptr<httplib::Server> srv, std::string address) {
  auto l = std::make_unique<Listening>();
  l->srv = std::move(srv);
  l->address = std::move(address);
  return l;
}

void configureServer(httplib::Server& srv) {
  // Reading a request is bounded by its deadline (NewServer); a write may wait this long.
  srv.set_write_timeout(60, 0);
  // Idle connections are closed after a few seconds.
  srv.set_keep_alive_timeout(kIdleConnectionSeconds);
  // Small answers otherwise wait for the peer's delayed acknowledgement (tens of milliseconds).
  srv.set_tcp_nodelay(true);
}

std::shared_ptr<httplib::Server> bindOrDie(Listener which, const std::string& host, int port) {
  auto srv = net().make(which);
  router(*srv);
  configureServer(*srv);
  if (!Bind(*srv, host, port)) {
    int e = errno;
    if (stopping()) return nullptr;
    STDERR_FATAL(fmt::format("[ERROR][http][StartHttp] listen tcp {}:{}: bind: {}", host, port, common::ErrnoText(e)), 1);
  }
  return srv;
}

}  // namespace

void StartHttp() {
  auto cfg = agent::config::Config();
  if (!cfg->Http.Enabled) return;
  int port = static_cast<int>(cfg->Http.ListenPort);
  std::string hostAddr = cfg->Ip + ":" + std::to_string(port);
  std::string loopAddr = "127.0.0.1:" + std::to_string(port);
  STDERR_LOG("[INFO][http][StartHttp] http listening " + hostAddr + " " + loopAddr);

  auto* g = new Group;  // see Group
  auto loopSrv = bindOrDie(Listener::Loopback, "127.0.0.1", port);
  if (!loopSrv) {
    delete g;
    return;
  }
  g->listeners.push_back(listening(loopSrv, loopAddr));
  // An agent whose own address is the loopback one serves it once instead of failing on the
  // second bind of the same address.
  if (cfg->Ip != "127.0.0.1") {
    auto hostSrv = bindOrDie(Listener::Host, cfg->Ip, port);
    if (!hostSrv) {
      delete g;
      return;
    }
    g->listeners.push_back(listening(hostSrv, hostAddr));
  }
  // The bare-metal relay, where the host has its address.
  std::string err;
  if (auto bare = BindBareMetal(kBareMetalAddress, err)) {
    g->listeners.push_back(listening(bare, std::string(kBareMetalAddress) + ":" + std::to_string(port)));
  } else if (!stopping()) {
    logging::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", hostAddr, err);
  }
  g->fatal = true;
  serve(g, false);
}

std::shared_ptr<httplib::Server> newBareMetalServer() { return net().make(Listener::BareMetal); }

common::Status startHttp4BareMetal(const std::string& host) {
  std::string err;
  auto srv = BindBareMetal(host, err);
  if (!srv) return common::Status::Error(err);
  const std::string addr = host + ":" + std::to_string(agent::config::Config()->Http.ListenPort);
  auto* g = new Group;  // see Group
  g->listeners.push_back(listening(srv, addr));
  serve(g, true);  // at the stop, or when the socket went bad: it ends either way
  err = "http: Server closed";
  logging::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", addr, err);
  return common::Status::Error(err);
}

void StopHttp() {
  Net& n = net();
  std::vector<std::shared_ptr<httplib::Server>> all;
  {
    std::lock_guard lk(n.mu);
    n.stopping = true;
    all = n.all;
  }
  n.cv.notify_all();
  // No accept may run on a socket number the stop closes and the system hands out again.
  common::NetLoop().RunAndWait([&] {
    for (Group* g : n.groups) {
      for (auto& l : g->listeners) {
        if (l->ev) event_del(l->ev);
        if (l->pause) evtimer_del(l->pause);
      }
    }
    std::vector<Conn*> waiting;
    for (Conn* c : n.conns)
      if (c->at != Conn::At::Busy && c->at != Conn::At::Writing) waiting.push_back(c);
    for (Conn* c : waiting) closeConn(c);
  });
  StopProfiles();
  // Requests being read end with the listeners; the answers being made are still sent.
  for (auto& srv : all) CloseListener(*srv);
  std::unique_lock lk(n.mu);
  n.cv.wait(lk, [&] { return n.open == 0; });
}

}  // namespace agent::http
