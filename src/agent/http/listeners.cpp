// The HTTP API's listeners: one thread accepts for all of them (loopback, host address, bare-metal
// relay), and every connection is served on a thread of its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/config/config.h"
#include "agent/http/server.h"
#include "common/file.h"
#include "common/thread_name.h"
#include "log/logger.h"

namespace agent::http {

namespace {

void configureServer(httplib::Server& srv) {
  // Reading a request is bounded by its deadline (NewServer); a write may wait this long.
  srv.set_write_timeout(60, 0);
  // Idle connections are closed after a few seconds, so a stop never waits long for them.
  srv.set_keep_alive_timeout(kIdleConnectionSeconds);
  // Small answers otherwise wait for the peer's delayed acknowledgement (tens of milliseconds).
  srv.set_tcp_nodelay(true);
}

// Serves every connection on a thread of its own, as the API's handlers are meant to run: a fixed
// pool of workers lets a few clients that keep their connections open (HTTP/1.1 keeps them by
// default) or push without pause hold the API for everybody else. The cap bounds the threads of a
// connection flood, across all the listeners. At it, a connection waits for one to end, and the
// connection idle longest is asked to close; privileged connections (root's and the agent's own
// user's on loopback) have a share beyond the cap kept for them, so that whatever the others hold
// they are served at once. Accepting never waits.
class ConnectionThreads {
 public:
  ConnectionThreads(size_t cap, size_t reserved, size_t maxWaiting)
      : cap_(cap), reserved_(reserved), maxWaiting_(maxWaiting) {}

  // False when the connection can neither be served nor wait (the caller closes it).
  bool enqueue(std::function<void()> fn, bool privileged) {
    {
      std::unique_lock lk(mu_);
      if (running_ >= cap_ + (privileged ? reserved_ : 0)) {
        if (waiting_.size() + waitingPrivileged_.size() >= maxWaiting_) return false;
        (privileged ? waitingPrivileged_ : waiting_).push_back(std::move(fn));
        lk.unlock();
        CloseOldestIdle();
        return true;
      }
      ++running_;
    }
    start(std::move(fn));
    return true;
  }

  // Waits for the connections being served and those waiting.
  void shutdown() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0 && waiting_.empty() && waitingPrivileged_.empty(); });
  }

 private:
  void start(std::function<void()> fn) {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, task] {
        common::SetThreadName("http.conn");
        run(std::move(*task));
      }).detach();
    } catch (const std::system_error&) {
      run(std::move(*task));  // no thread to be had: serve it on the accepting thread
    }
  }

  // Serves the connection, then those waiting while the cap leaves room for them, privileged
  // ones first.
  void run(std::function<void()> fn) {
    for (;;) {
      fn();
      std::lock_guard lk(mu_);
      if (!waitingPrivileged_.empty() && running_ <= cap_ + reserved_) {
        fn = std::move(waitingPrivileged_.front());
        waitingPrivileged_.pop_front();
        continue;
      }
      if (!waiting_.empty() && running_ <= cap_) {
        fn = std::move(waiting_.front());
        waiting_.pop_front();
        continue;
      }
      --running_;
      cv_.notify_all();
      return;
    }
  }

  const size_t cap_;
  const size_t reserved_;
  const size_t maxWaiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
  std::deque<std::function<void()>> waitingPrivileged_;
};

constexpr size_t kMaxConnectionThreads = 512;
// Beyond the cap, for root and the agent's user on loopback.
constexpr size_t kReservedConnectionThreads = 64;

// Every server made, the stop, and the accepting loops still polling.
struct Servers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<httplib::Server>> all;
  bool stopping = false;
  int polling = 0;  // accept loops between their start and their last accept
  // Readable from the stop on: wakes every accept loop.
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ConnectionThreads connections{kMaxConnectionThreads, kReservedConnectionThreads, kListenBacklog};

  std::shared_ptr<httplib::Server> make(Listener which) {
    auto srv = NewServer(which);
    std::lock_guard lk(mu);
    all.push_back(srv);
    return srv;
  }
};

Servers& servers() {
  static Servers* s = new Servers();  // outlives every serving thread
  return *s;
}

bool stopping() {
  std::lock_guard lk(servers().mu);
  return servers().stopping;
}

// A bound server and the address it listens on, for messages.
struct Bound {
  std::shared_ptr<httplib::Server> srv;
  std::string address;
};

// Accepts on every bound server's socket from this one thread until the stop, handing each
// connection to a thread of its own. Returns the listener that failed (its listening socket went
// bad), or nullptr at the stop once every connection has ended.
const Bound* acceptUntilStop(const std::vector<Bound>& bound) {
  Servers& s = servers();
  {
    std::lock_guard lk(s.mu);
    if (s.stopping) {
      for (const auto& b : bound) b.srv->stop();  // bound after the stop closed the others
      return nullptr;
    }
    ++s.polling;
  }
  std::vector<pollfd> fds;
  for (const auto& b : bound) {
    int fd = ListeningSocket(*b.srv);
    // Non-blocking: a connection reset between the poll and the accept must not hold the loop.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(pollfd{fd, POLLIN, 0});
  }
  fds.push_back(pollfd{s.stopFd, POLLIN, 0});
  const Bound* failed = nullptr;
  while (failed == nullptr) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failed = &bound.front();
      break;
    }
    if (fds.back().revents != 0) break;  // the stop
    for (size_t i = 0; i + 1 < fds.size() && failed == nullptr; ++i) {
      if (fds[i].revents == 0) continue;
      if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
        failed = &bound[i];
        break;
      }
      int sock = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: the pending connection waits; so does the loop, briefly.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED &&
                   errno != EPROTO && errno != EPERM) {
          failed = &bound[i];
        }
        continue;
      }
      auto srv = bound[i].srv;
      const Admission a = Admit(*srv, sock);
      if (!a.admitted) {
        ::close(sock);
        continue;
      }
      if (!s.connections.enqueue([srv, sock, a] { ServeAccepted(*srv, sock, a); }, a.privileged)) {
        DropAccepted(*srv, sock, a);
      }
    }
  }
  {
    std::lock_guard lk(s.mu);
    --s.polling;
  }
  s.cv.notify_all();
  if (failed != nullptr) return failed;
  // StopHttp closes the listeners once no loop polls them, which ends the connections' keep-alive.
  s.connections.shutdown();
  return nullptr;
}

// Serves the bound servers until the stop; a listener that stops serving before it ends the
// process, unless the agent is stopping.
void serveOrDie(const std::vector<Bound>& bound) {
  const Bound* failed = acceptUntilStop(bound);
  if (failed == nullptr || stopping()) return;
  STDERR_FATAL(fmt::format("[ERROR][http][StartHttp] http: Server closed {}", failed->address), 1);
}

std::shared_ptr<httplib::Server> bindOrDie(Listener which, const std::string& host, int port) {
  auto srv = servers().make(which);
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

  std::vector<Bound> bound;
  auto loopSrv = bindOrDie(Listener::Loopback, "127.0.0.1", port);
  if (!loopSrv) return;
  bound.push_back({loopSrv, loopAddr});
  // An agent whose own address is the loopback one serves it once instead of failing on the
  // second bind of the same address.
  if (cfg->Ip != "127.0.0.1") {
    auto hostSrv = bindOrDie(Listener::Host, cfg->Ip, port);
    if (!hostSrv) return;
    bound.push_back({hostSrv, hostAddr});
  }
  // The bare-metal relay, where the host has its address.
  std::string err;
  if (auto bare = BindBareMetal(kBareMetalAddress, err)) {
    bound.push_back({bare, std::string(kBareMetalAddress) + ":" + std::to_string(port)});
  } else if (!stopping()) {
    logging::ERRORF("[http][StartHttp] listen address: %s for BareMetal failed, err: %s", hostAddr, err);
  }
  serveOrDie(bound);
}

std::shared_ptr<httplib::Server> newBareMetalServer() { return servers().make(Listener::BareMetal); }

common::Status startHttp4BareMetal(const std::string& host) {
  std::string err;
  auto srv = BindBareMetal(host, err);
  if (!srv) return common::Status::Error(err);
  const std::string addr = host + ":" + std::to_string(agent::config::Config()->Http.ListenPort);
  acceptUntilStop({Bound{srv, addr}});  // at the stop, or when the socket went bad: it ends either way
  err = "http: Server closed";
  logging::ERRORF("[http][startHttp4BareMetal] http server listen %s failed, err: %s", addr, err);
  return common::Status::Error(err);
}

void StopHttp() {
  Servers& s = servers();
  std::vector<std::shared_ptr<httplib::Server>> all;
  {
    std::unique_lock lk(s.mu);
    s.stopping = true;
    uint64_t one = 1;
    if (::write(s.stopFd, &one, sizeof one) < 0) {
      // Only a full counter refuses, and it is readable then anyway.
    }
    // No loop may accept on a socket number the stop has closed and the system handed out again.
    s.cv.wait(lk, [&] { return s.polling == 0; });
    all = s.all;
  }
  StopProfiles();
  for (auto& srv : all) srv->stop();
}

}  // namespace agent::http
