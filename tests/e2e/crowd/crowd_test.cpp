// The local API under crowds of connections held by unprivileged users (uid 65534 and others): root is
// served at once whatever they hold, idle connections cost no thread, and a control request whose
// socket was closed before it was served is nobody's. The crowds are hundreds or thousands of
// connections, so these tests run alone.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/faults/fixture.h"

namespace faults {
namespace {

constexpr uid_t kNobody = 65534;

// A process of uid 65534 (or of `uid`) running `body` until the test ends it (or it returns).
class AsNobody {
 public:
  // `body` gets a descriptor that turns readable when the test wants it to end, and one to write
  // a byte on once it is ready.
  explicit AsNobody(std::function<void(int stop, int ready)> body, uid_t uid = kNobody) {
    int stop[2], ready[2];
    if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(ready[0]);
      rlimit files{4096, 4096};
      ::setrlimit(RLIMIT_NOFILE, &files);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0))
        ::_exit(126);
      body(stop[0], ready[1]);
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(ready[1]);
    stop_ = stop[1];
    ready_ = ready[0];
  }
  ~AsNobody() { End(); }

  bool Started() const { return pid_ > 0; }
  // Waits for the ready byte.
  bool Ready(std::chrono::milliseconds limit) {
    pollfd p{ready_, POLLIN, 0};
    char c;
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::read(ready_, &c, 1) == 1;
  }
  // Tells it to end. Processes forked after it hold its stop descriptor too: tell them all first.
  void Stop() {
    if (stop_ >= 0) ::close(stop_);
    stop_ = -1;
  }
  // Tells it to end and waits for it; its exit status.
  int End() {
    if (pid_ <= 0) return -1;
    Stop();
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    if (ready_ >= 0) ::close(ready_);
    ready_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int ready_ = -1;
};

// A non-blocking connection to 127.0.0.1:port (connected or on its way); -1 on failure.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool stopAsked(int stop, int ms) {
  pollfd p{stop, POLLIN, 0};
  return ::poll(&p, 1, ms) != 0;
}

// Whether the server has closed the connection (or it failed).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0) return true;
  char buf[4096];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0;
}

// Holds `count` connections to the port until told to stop, opening a new one for each the server
// closes (unless `reopen` is off). Slow: each sends one byte of an endless header every second.
void holdConnections(int port, int count, bool slow, int stop, int ready, bool reopen = true) {
  std::vector<int> fds(static_cast<size_t>(count), -1);
  std::vector<bool> begun(fds.size(), false);
  bool announced = false;
  do {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] >= 0 && closedByPeer(fds[i])) {
        ::close(fds[i]);
        fds[i] = -1;
      }
      if (fds[i] < 0) {
        if (announced && !reopen) continue;
        fds[i] = connectLoopback(port);
        begun[i] = false;
        continue;
      }
      if (!slow) continue;
      const char* what = begun[i] ? "a" : "GET /api/version HTTP/1.1\r\nHost: a\r\nX-Slow: ";
      if (::send(fds[i], what, std::strlen(what), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) begun[i] = true;
    }
    if (!announced) {
      announced = ::write(ready, "r", 1) == 1;
    }
  } while (!stopAsked(stop, 1000));
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

// The sockets the process has open.
size_t openSockets(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

class Crowd : public AgentFaults {
 protected:
  void startWithSink(Child::Options opts = {}) {
    auto& zk = testsupport::ZkServer::Shared();
    ASSERT_TRUE(zk.Running());
    sink_ = startSink(zk.ConnectString(), "sink");
    ASSERT_TRUE(sink_->Ready()) << Slurp(sink_->Err());
    auto c = config(zk.ConnectString());
    port_ = c.httpPort;
    agent_ = startAgent(c, "agent", std::move(opts));
    ASSERT_TRUE(apiUp(port_)) << report();
  }
  std::string logs() { return testsupport::AllLogs(dir.sub("log")); }
  // Root asks for the version ten times, `pause` apart: each is answered 200 within a second;
  // `also` checks more after each answer.
  void expectRootServedPromptly(std::chrono::milliseconds pause, const std::function<void()>& also = {}) {
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      const Answer a = Call(port_, "GET", "/api/version", "", 10s);
      EXPECT_EQ(a.status, 200);
      EXPECT_LT(a.took, 1s);
      if (also) also();
      std::this_thread::sleep_for(pause);
    }
  }

  int port_ = 0;
  std::unique_ptr<testsupport::Sink> sink_;
  std::unique_ptr<Child> agent_;
};

TEST_F(Crowd, RootIsServedWithinASecondWhateverAnotherUserHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the crowd is held by the user nobody (uid 65534)";
  ASSERT_NO_FATAL_FAILURE(startWithSink());
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "600 slowloris connections" : "600 idle connections");
    AsNobody crowd([&](int stop, int ready) { holdConnections(port_, 600, slow, stop, ready); });
    ASSERT_TRUE(crowd.Started());
    ASSERT_TRUE(crowd.Ready(30s));
    std::this_thread::sleep_for(2s);  // the crowd settles in
    const size_t delivered = testsupport::SinkUploads(sink_->Out()).size();
    expectRootServedPromptly(1s);
    EXPECT_GT(testsupport::SinkUploads(sink_->Out()).size(), delivered) << "delivery stopped beside the crowd";
    EXPECT_EQ(crowd.End(), 0);
  }
  expectCleanStop(*agent_);
}

// Even root's own idle connections, hundreds of them, do not keep root's next request waiting (at
// the cap the connection idle longest is closed: see the descriptor cap's test below).
TEST_F(Crowd, AtTheCapTheConnectionIdleLongestMakesRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the connections are root's, beyond the share kept for root";
  ASSERT_NO_FATAL_FAILURE(startWithSink());
  AsNobody crowd([&](int stop, int ready) { holdConnections(port_, 700, false, stop, ready, false); }, 0);
  ASSERT_TRUE(crowd.Started());
  ASSERT_TRUE(crowd.Ready(30s));
  std::this_thread::sleep_for(2s);
  expectRootServedPromptly(500ms);
  EXPECT_EQ(crowd.End(), 0);
  expectCleanStop(*agent_);
}

// Thousands of idle connections, held by several unprivileged users within each one's share, cost the
// agent no thread: root is served at once beside them, and the agent has the threads it had.
TEST_F(Crowd, ThousandsOfIdleConnectionsCostNoThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the crowd is held by unprivileged users";
  ASSERT_NO_FATAL_FAILURE(startWithSink());
  ASSERT_EQ(Call(port_, "GET", "/api/version").status, 200);
  const auto before = testsupport::ThreadNames(agent_->Pid());
  constexpr int kUsers = 40;
  constexpr int kEach = 50;  // within a user's share
  std::vector<std::unique_ptr<AsNobody>> crowds;
  for (int u = 0; u < kUsers; ++u) {
    crowds.push_back(std::make_unique<AsNobody>(
        [&](int stop, int ready) { holdConnections(port_, kEach, false, stop, ready); }, 20000 + u));
    ASSERT_TRUE(crowds.back()->Started());
  }
  for (auto& c : crowds) ASSERT_TRUE(c->Ready(30s));
  // Idle ones are closed after a few seconds, and opened again within a second.
  EXPECT_TRUE(Eventually([&] { return openSockets(agent_->Pid()) >= kUsers * kEach * 9 / 10; }, 20s))
      << openSockets(agent_->Pid()) << " sockets open";
  expectRootServedPromptly(0ms);
  const auto during = testsupport::ThreadNames(agent_->Pid());
  EXPECT_LT(during.size(), before.size() + 10) << "before: " << testsupport::JoinNames(before)
                                               << "\nduring: " << testsupport::JoinNames(during);
  for (auto& c : crowds) c->Stop();
  for (auto& c : crowds) EXPECT_EQ(c->End(), 0);
  expectCleanStop(*agent_);
}

// The connections are capped by the agent's descriptors: with few of them, the connections stay
// below the limit, and at the cap the connection idle longest is closed for a new one, so root's
// request is still answered.
TEST_F(Crowd, AtTheDescriptorCapTheConnectionIdleLongestMakesRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the connections are root's, beyond any user's share";
  constexpr rlim_t kFiles = 700;
  Child::Options opts;
  opts.beforeExec = [] {
    rlimit files{kFiles, kFiles};
    return ::setrlimit(RLIMIT_NOFILE, &files) == 0 ? 0 : 125;
  };
  ASSERT_NO_FATAL_FAILURE(startWithSink(std::move(opts)));
  AsNobody crowd([&](int stop, int ready) { holdConnections(port_, 800, false, stop, ready, false); }, 0);
  ASSERT_TRUE(crowd.Started());
  ASSERT_TRUE(crowd.Ready(30s));
  std::this_thread::sleep_for(1s);
  expectRootServedPromptly(0ms, [&] { EXPECT_LT(openSockets(agent_->Pid()), kFiles - 100); });
  EXPECT_EQ(crowd.End(), 0);
  expectCleanStop(*agent_);
}

// A control request sent on a connection closed at once: the kernel keeps the closed socket a while
// (FIN_WAIT2, TIME_WAIT) with no owner's uid. Queued behind connections the same user holds, or
// served at once, it is never taken for root's.
TEST_F(Crowd, AControlRequestOnAClosedSocketIsNobodys) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the requests are made as the user nobody (uid 65534)";
  ASSERT_NO_FATAL_FAILURE(startWithSink());
  const std::string routes[] = {"/api/reload", "/debug/transfer?addr=/elsewhere", "/debug/zk?addr=127.0.0.1:1"};
  for (const auto& route : routes) {
    for (int held : {520, 0}) {
      for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(route + " behind " + std::to_string(held) + " connections, try " + std::to_string(attempt));
        AsNobody attacker([&](int, int ready) {
          std::vector<int> fds;
          for (int i = 0; i < held; ++i) fds.push_back(connectLoopback(port_));
          for (int fd : fds) {  // every one connected, so the request is queued behind them
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 3000);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(held > 0 ? 300 : 0));
          int fd = connectLoopback(port_);
          pollfd p{fd, POLLOUT, 0};
          ::poll(&p, 1, 3000);
          const std::string request = "GET " + route + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
          ::close(fd);
          std::this_thread::sleep_for(std::chrono::milliseconds(held > 0 ? 300 : 0));
          for (int f : fds) ::close(f);
          if (::write(ready, "r", 1) != 1) ::_exit(1);
        });
        ASSERT_TRUE(attacker.Started());
        ASSERT_TRUE(attacker.Ready(30s));
        EXPECT_EQ(attacker.End(), 0);
      }
    }
  }
  // What was queued has been served, or closed: a root request after all of them is answered.
  ASSERT_TRUE(Eventually([&] { return Call(port_, "GET", "/api/version", "", 2s).status == 200; }, 30s));
  std::this_thread::sleep_for(2s);
  const std::string text = logs();
  EXPECT_EQ(text.find("[http][router] reload config"), std::string::npos) << "a reload ran for nobody";
  EXPECT_EQ(text.find("[http][router] name service"), std::string::npos) << "a setter ran for nobody";
  EXPECT_NE(text.find("refused /api/reload to 127.0.0.1:"), std::string::npos) << report();
  expectCleanStop(*agent_);
}

}  // namespace
}  // namespace faults
