#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stop_token>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/local_ip.h"
#include "common/clock.h"
#include "support/stepping_clock.h"

namespace cfg = agent::config;
using namespace std::chrono_literals;

namespace {

std::string fixture(const std::string& name) { return std::string(FIXTURES_DIR) + "/sshd/" + name; }

// A listening socket on 127.0.0.1 (connections complete in the kernel's backlog).
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value initialisation leaves sin_port at 0, so bind lets the kernel choose a free port and
    // parallel test runs do not fight over a fixed one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    // The chosen port is known to the kernel alone until getsockname writes it back into `a`, in
    // network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

// A loopback port with nothing listening on it.
int closedPort() {
  // A real bind yields a valid number that had no other owner; once released, a connect to it is
  // refused at once instead of timing out.
  Listener l;
  int p = l.port;
  return p;  // closed when `l` goes
}

// Config and default clock are process-wide, so SetUp replaces both for each test. TearDown takes
// out just the clock; the config stays until the next SetConfig.
class LocalIpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<testsupport::SteppingClock>();  // pauses pass at once, recorded
    common::SetDefaultClock(clock_);
    cfg::SetConfig(std::make_shared<cfg::GlobalConfig>());
  }
  void TearDown() override { common::SetDefaultClock(nullptr); }
  // Changes the server list alone. Other fields keep their values, which the re-resolution test
  // needs: it sets Ip first and calls this afterwards.
  void setZk(const std::string& zk) {
    cfg::UpdateConfig([&](cfg::GlobalConfig& c) { c.Zk = zk; });
  }
  // The default fixture holds no acceptable address, so the lookup falls through to the servers;
  // "private_listen" stops it at the file.
  cfg::LocalIpOptions opts(const std::string& sshd = "none_usable") {
    cfg::LocalIpOptions o;
    o.sshdConfig = fixture(sshd);
    return o;
  }
  // Kept beside the default clock's own reference so that a test can read the recorded pauses
  // through Sleeps().
  std::shared_ptr<testsupport::SteppingClock> clock_;
};

}  // namespace

TEST(CheckAddr, OnlyPrivateIPv4Addresses) {
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"10.1.2.3", true},         {"172.16.0.1", true},       {"172.31.255.255", true},
      {"192.168.1.1", true},      {"::ffff:10.1.2.3", true},  {"172.15.0.1", false},
      {"172.32.0.1", false},      {"8.8.8.8", false},         {"192.169.0.1", false},
      {"0.0.0.0", false},         {"::", false},              {"", false},
      {"127.0.0.1", false},       {"169.254.1.1", false},     {"fe80::1", false},
      {"fd00::1", false},         {"::1", false},             {"10.1.2.3:22", false},
      {"010.1.2.3", false},       {"10.1.2.3 ", false},       {"10.1.2", false},
      {"localhost", false},
  };
  for (auto& c : cases) EXPECT_EQ(cfg::checkAddr(c.addr), c.want) << c.addr;
}

TEST(IsPriviteIP, FourAndSixteenByteForms) {
  EXPECT_TRUE(cfg::isPriviteIP({10, 0, 0, 1}));
  EXPECT_TRUE(cfg::isPriviteIP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 3, 4}));
  EXPECT_FALSE(cfg::isPriviteIP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));
  EXPECT_FALSE(cfg::isPriviteIP({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}));  // no IPv4 form
  EXPECT_FALSE(cfg::isPriviteIP({}));
}

TEST(GetSSHAddr, FirstUsableListenAddress) {
  struct Case {
    const char* file;
    const char* addr;
    bool found;
  } cases[] = {
      {"private_listen", "10.1.2.3", true},  // blanks around the line are trimmed; earlier ones unusable
      {"crlf", "172.16.0.9", true},
      {"last_line_unterminated", "192.168.7.7", true},
      {"none_usable", "", false},  // public, with port, tab, two blanks, lower case, three parts
      {"does_not_exist", "", false},
  };
  for (auto& c : cases) {
    // A file that does not exist gives the same answer as one without a usable line, so callers
    // need no separate error path.
    auto [addr, found] = cfg::getSSHAddr(fixture(c.file));
    EXPECT_EQ(found, c.found) << c.file;
    EXPECT_EQ(addr, c.addr) << c.file;
  }
}

TEST_F(LocalIpTest, SshAddressWinsWithoutDialling) {
  // Dialling this port would be refused and followed by recorded pauses, so the empty Sleeps()
  // below shows that no server was tried.
  setZk("127.0.0.1:" + std::to_string(closedPort()));
  EXPECT_EQ(cfg::ResolveLocalIp(true, opts("private_listen")), "10.1.2.3");
  EXPECT_EQ(cfg::Config()->Ip, "10.1.2.3");
  EXPECT_TRUE(clock_->Sleeps().empty());
}

TEST_F(LocalIpTest, LocalEndOfAConnectionToZooKeeper) {
  Listener zk;
  setZk("127.0.0.1:" + std::to_string(zk.port));
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg::ResolveLocalIp(true, opts()), "127.0.0.1");
  // The standard-error logger's lines carry the source location; the agent's log lines do not.
  const std::regex stderrLine(R"(\.cpp:\d+: \[INFO\]\[config\]\[InitLocalIp\] get local ip success: 127\.0\.0\.1\n)");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_search(err, stderrLine)) << err;
  EXPECT_EQ(cfg::Config()->Ip, "127.0.0.1");
  EXPECT_TRUE(clock_->Sleeps().empty());

  // Later resolutions report to the agent's log instead.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg::ResolveLocalIp(false, opts()), "127.0.0.1");
  err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::regex_search(err, stderrLine)) << err;
}

TEST_F(LocalIpTest, TenAttemptsSixSecondsApartThenTheNextServer) {
  Listener up;
  std::string down = "127.0.0.1:" + std::to_string(closedPort());
  setZk(down + ",127.0.0.1:" + std::to_string(up.port));
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg::ResolveLocalIp(true, opts()), "127.0.0.1");
  std::string err = testing::internal::GetCapturedStderr();
  // One pause follows each of the ten failures, the last included, before the second server is
  // tried: 10 x 6s makes the 60s named in the closing message.
  EXPECT_EQ(clock_->Sleeps(), std::vector<std::chrono::milliseconds>(10, 6s));
  EXPECT_NE(err.find("[ERROR][config][InitLocalIp] get local addr failed dial tcp " + down +
                     ": connect: connection refused dial count: 0"),
            std::string::npos)
      << err;
  // Attempts are numbered from 0, so the tenth is 9.
  EXPECT_NE(err.find("dial count: 9\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("dial count: 10"), std::string::npos) << err;
  EXPECT_NE(err.find("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk= " + down), std::string::npos)
      << err;
}

TEST_F(LocalIpTest, PartsAreUsedAsTheyStand) {
  Listener up;
  // A blank after the comma makes the second part undialable; nothing trims it.
  setZk("127.0.0.1:" + std::to_string(closedPort()) + ", 127.0.0.1:" + std::to_string(up.port));
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg::ResolveLocalIp(true, opts()), "");
  testing::internal::GetCapturedStderr();
  // The undialable part is retried like a refused one: 2 parts x 10 attempts gives 20 pauses.
  EXPECT_EQ(clock_->Sleeps().size(), 20u);
}

TEST_F(LocalIpTest, NoAddressEndsTheProcess) {
  const std::string second = "127.0.0.1:" + std::to_string(closedPort());
  setZk("127.0.0.1:" + std::to_string(closedPort()) + "," + second);
  // The statement runs in a child process, so its exit and its clock do not touch this one. The
  // pattern wants the second server's failure first and the closing message after it, with other
  // output allowed between.
  EXPECT_EXIT(
      {
        common::SetDefaultClock(std::make_shared<testsupport::SteppingClock>());
        cfg::InitLocalIp(true, opts());
      },
      testing::ExitedWithCode(1),
      "zk= " + second + "(.|\n)*get local addr failed from all zk in ZkList");
}

// The servers are read as the ZooKeeper client reads them: 2181 where an entry has no port, the
// chroot path of the last entry left out.
TEST_F(LocalIpTest, ServersParseLikeTheZooKeeperClient) {
  Listener up;
  const std::string at = "127.0.0.1:" + std::to_string(up.port);
  struct Case {
    std::string zk;
    std::string ip;        // the address found
    std::string stderrHas;  // in the lookup's output
  } cases[] = {
      {at + "/platform/agents", "127.0.0.1", "get local ip success: 127.0.0.1"},
      // The first entry is 127.0.0.1:2181, refused or not: either way it is dialled, not rejected.
      {"127.0.0.1," + at + "/chroot", "127.0.0.1", ""},
      {at + ",127.0.0.1:70000", "", "get local addr failed: invalid zk connect string: " + at + ",127.0.0.1:70000"},
  };
  // In the first row the path must be cut off before the port is read. In the last, 70000 is above
  // 65535 and rejects the whole string, so even the listening first server yields no address.
  for (const auto& tc : cases) {
    setZk(tc.zk);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg::ResolveLocalIp(true, opts()), tc.ip) << tc.zk;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(tc.stderrHas), std::string::npos) << tc.zk << "\n" << err;
    // DialLocalIp itself reports a missing port, so this text would mean that 2181 was not filled
    // in before dialling.
    EXPECT_EQ(err.find("missing port"), std::string::npos) << err;
  }
}

// ZooKeeper reached by [::1]: the local end ::1 is not what the agent sends; whatever this host has,
// the address is a dotted quad (its own IPv4 address, else 127.0.0.1).
TEST_F(LocalIpTest, AnIPv6LocalEndGivesWayToAnIPv4Address) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no ::1 on this host";
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  setZk("[::1]:" + std::to_string(ntohs(a.sin6_port)));
  testing::internal::CaptureStderr();
  const std::string ip = cfg::ResolveLocalIp(true, opts());
  const std::string err = testing::internal::GetCapturedStderr();
  ::close(fd);
  auto parsed = cfg::ParseIP(ip);
  ASSERT_TRUE(parsed) << ip << "\n" << err;
  EXPECT_EQ(parsed->size(), 4u) << ip << "\n" << err;
  EXPECT_EQ(cfg::Config()->Ip, ip);
  EXPECT_NE(err.find("get local ip success: " + ip), std::string::npos) << err;
  const bool said = err.find("local end ::1 is IPv6: ip is the host's IPv4 address " + ip) != std::string::npos ||
                    err.find("no IPv4 address on this host beyond loopback") != std::string::npos;
  EXPECT_TRUE(said) << "no line saying why ::1 was not taken\n" << err;
}

// The lookup of a running agent: no server answering keeps the address in use and ends nothing.
TEST_F(LocalIpTest, ReresolutionKeepsTheAddressWhenNoServerAnswers) {
  cfg::UpdateConfig([](cfg::GlobalConfig& c) { c.Ip = "10.0.0.7"; });
  setZk("127.0.0.1:" + std::to_string(closedPort()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg::ReresolveLocalIp(opts()), "10.0.0.7");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(cfg::Config()->Ip, "10.0.0.7");
  EXPECT_EQ(clock_->Sleeps().size(), 10u);
  EXPECT_NE(err.find("get local addr failed from all zk in ZkList, keeping 10.0.0.7"), std::string::npos) << err;

  // With a server answering it takes the new address, as the start does.
  Listener up;
  setZk("127.0.0.1:" + std::to_string(up.port));
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg::ReresolveLocalIp(opts()), "127.0.0.1");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(cfg::Config()->Ip, "127.0.0.1");
}

TEST_F(LocalIpTest, AStopRequestEndsTheSearchWithoutEndingTheProcess) {
  setZk("127.0.0.1:" + std::to_string(closedPort()));
  std::stop_source stop;
  // The token is already stopped when the search begins. Without it, this list of one dead server
  // would end the test process with exit code 1.
  stop.request_stop();
  cfg::InitLocalIp(false, opts(), stop.get_token());  // returns instead of exiting
  EXPECT_EQ(cfg::Config()->Ip, "");
}

TEST_F(LocalIpTest, ReloadKeepsTheResolvedAddressWhenTheFileGivesNone) {
  Listener zk;
  setZk("127.0.0.1:" + std::to_string(zk.port));
  testing::internal::CaptureStderr();
  ASSERT_EQ(cfg::ResolveLocalIp(true, opts()), "127.0.0.1");

  auto dir = std::filesystem::temp_directory_path() / ("cfgreload" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // TryLoadConfig reads it. "localhost" is no address to checkAddr, hence it counts as giving
  // none.
  std::ofstream(dir / "empty.json") << R"({"ip": "localhost"})";
  std::ofstream(dir / "fixed.json") << R"({"ip": "10.9.9.9"})";
  EXPECT_EQ(cfg::TryLoadConfig((dir / "empty.json").string(), true), "");
  EXPECT_EQ(cfg::Config()->Ip, "127.0.0.1");
  EXPECT_EQ(cfg::TryLoadConfig((dir / "fixed.json").string(), true), "");
  EXPECT_EQ(cfg::Config()->Ip, "10.9.9.9");
  testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(dir);
}

// The first two calls fail on the address text, before a connection is tried, and their message
// has no target after "dial tcp". The refused one names its target; the retry log lines checked
// above embed that same text.
TEST(DialLocalIp, ErrorTexts) {
  std::string ip, err;
  EXPECT_FALSE(cfg::DialLocalIp("", 1s, ip, err));
  EXPECT_EQ(err, "dial tcp: missing address");
  EXPECT_FALSE(cfg::DialLocalIp("127.0.0.1", 1s, ip, err));
  EXPECT_EQ(err, "dial tcp: address 127.0.0.1: missing port in address");
  int port = closedPort();
  EXPECT_FALSE(cfg::DialLocalIp("127.0.0.1:" + std::to_string(port), 1s, ip, err));
  EXPECT_EQ(err, "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
}

TEST(ChooseLocalIp, StaysIPv4WhereTheHostHasIt) {
  using From = cfg::LocalIpChoice::From;
  struct Case {
    const char* dialled;                // local end of the connection to ZooKeeper
    std::vector<std::string> host;      // the host's addresses, in interface order
    const char* ip;
    From from;
  };
  const Case cases[] = {
      // An IPv4 end is taken as it is, whatever else the host has.
      {"127.0.0.1", {"127.0.0.1", "::1", "fd00::1"}, "127.0.0.1", From::Dialled},
      {"10.1.2.3", {"127.0.0.1", "10.1.2.3", "192.168.5.5"}, "10.1.2.3", From::Dialled},
      {"::ffff:10.1.2.3", {"127.0.0.1", "10.1.2.3"}, "10.1.2.3", From::Dialled},
      // An IPv6 end gives way to the host's IPv4 address: private first, never loopback or
      // link-local.
      {"::1", {"127.0.0.1", "::1", "169.254.3.3", "203.0.113.9", "172.20.0.7", "fd00::1"}, "172.20.0.7", From::HostIPv4},
      {"fd00::5", {"127.0.0.1", "203.0.113.9", "fd00::5"}, "203.0.113.9", From::HostIPv4},
      // No IPv4 beyond loopback: ::1 sends what a ZooKeeper on 127.0.0.1 gives, a routable end names the host.
      {"::1", {"127.0.0.1", "::1", "fd00:33::1", "fe80::1"}, "127.0.0.1", From::NoIPv4},
      {"::1", {}, "127.0.0.1", From::NoIPv4},
      {"fd00:33::1", {"127.0.0.1", "::1", "fd00:33::1", "169.254.1.1"}, "fd00:33::1", From::NoIPv4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dialled);
    auto got = cfg::ChooseLocalIp(c.dialled, c.host);
    EXPECT_EQ(got.ip, c.ip);
    EXPECT_EQ(got.from, c.from);
    EXPECT_EQ(got.note.empty(), c.from == From::Dialled) << got.note;
  }
  auto none = cfg::ChooseLocalIp("::1", {"127.0.0.1", "::1", "fd00:33::1"});
  EXPECT_EQ(none.note,
            "[config][InitLocalIp] no IPv4 address on this host beyond loopback (the zk connection's local end is ::1): "
            "ip is 127.0.0.1; set \"ip\" in the configuration to send another");
}

TEST(HostAddresses, ListsLoopback) {
  auto addrs = cfg::HostAddresses();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1"), addrs.end()) << ::testing::PrintToString(addrs);
}
