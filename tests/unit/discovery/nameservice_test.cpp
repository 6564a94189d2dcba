/*
 * Checks service discovery from a node's stored bytes to the address a caller receives, without
 * contacting a ZooKeeper server. Protobuf bytes are decoded and vetted as a host and port. Records
 * built directly by a small helper are put in a container under a short name, read back singly or
 * as a list, and announced to listeners. Further tests cover the growing retry waits, the refusal
 * of malformed connect strings and the text form of events. The tests build their own objects;
 * only the wait test touches shared state, swapping the default clock and resetting it at its end.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "common/clock.h"
#include "agent/discovery/container.h"
#include "agent/discovery/nameservice.h"
#include "agent/discovery/zk/zk.h"
#include "support/stepping_clock.h"

using agent::discovery::NameContainer;
using agent::discovery::NameNodeContent;

namespace {

// Both setters always run, so under proto2 both fields count as present even for "" or 0. A
// refusal of such a record therefore comes from its value, not from a missing field.
NameNodeContent rec(const std::string& ip, uint32_t port) {
  NameNodeContent r;
  r.set_ip(ip);
  r.set_port(port);
  return r;
}

// Taking unsigned char lets values above 0x7F be listed without a narrowing error. The string is
// built from iterators, so a 0x00 byte is kept instead of ending the data.
std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Presence and value are separate conditions here: a port that is absent and a port that is
// present but zero both fail, while an unknown field does not spoil an otherwise complete record.
TEST(DecodeNameNode, FollowsProto2Rules) {
  struct Case {
    const char* name;
    std::string data;
    bool ok;
    std::string ip;
    uint32_t port;
  } cases[] = {
      {"documented 13 bytes", bytes({0x0A, 0x08, '1', '0', '.', '0', '.', '0', '.', '1', 0x50, 0xC0, 0x3E}), true,
       "10.0.0.1", 8000},
      {"empty data", "", false, "", 0},
      {"port zero present", bytes({0x0A, 0x01, 'x', 0x50, 0x00}), false, "", 0},
      {"unknown field 30 kept valid", bytes({0x0A, 0x01, 'x', 0x50, 0x07, 0xF0, 0x01, 0x05}), true, "x", 7},
      {"ip missing", bytes({0x50, 0x07}), false, "", 0},
      {"port missing", bytes({0x0A, 0x01, 'x'}), false, "", 0},
      {"not protobuf", "hello world", false, "", 0},
  };
  for (const auto& c : cases) {
    NameNodeContent out;
    auto st = agent::discovery::DecodeNameNode(c.data, out);
    EXPECT_EQ(st.ok(), c.ok) << c.name << ": " << st.message();
    // The ip and port columns matter only in accepted rows. Refused rows require some message, but
    // its wording is left open.
    if (c.ok) {
      EXPECT_EQ(out.ip(), c.ip) << c.name;
      EXPECT_EQ(out.port(), c.port) << c.name;
    } else {
      EXPECT_FALSE(st.message().empty()) << c.name;
    }
  }
}

// Ports are accepted from 1 to 65535, with both ends and the values just outside them tried.
// Anything with a scheme, slash or colon is refused, including an IPv6 literal such as ::1. Host
// labels may not be empty, start or end with a hyphen, or run to 64 characters, one over the DNS
// limit of 63.
TEST(DecodeNameNode, AnInstanceMustBeAHostAndAPort) {
  struct Case {
    std::string ip;
    uint32_t port;
    bool ok;
  } cases[] = {
      {"10.0.0.1", 8000, true},
      {"transfer-1.dc.example", 1, true},
      {"localhost", 65535, true},
      {"10.0.0.1", 0, false},
      {"10.0.0.1", 65536, false},
      {"unix:/run/evil.sock", 80, false},
      {"unix-abstract:evil", 80, false},
      {"dns:///evil.example", 80, false},
      {"ipv4:10.0.0.1", 80, false},
      {"10.0.0.1:9000", 80, false},
      {"::1", 80, false},
      {"a/b", 80, false},
      {"", 80, false},
      {"-lead.example", 80, false},
      {"trail-.example", 80, false},
      {"a..b", 80, false},
      {std::string(64, 'a') + ".example", 80, false},
  };
  for (const auto& c : cases) {
    NameNodeContent out;
    // Going through real serialization keeps the wire form well-formed, so the outcome depends on
    // the address and port checks alone.
    auto st = agent::discovery::DecodeNameNode(rec(c.ip, c.port).SerializeAsString(), out);
    EXPECT_EQ(st.ok(), c.ok) << c.ip << ":" << c.port << " " << st.message();
  }
  NameNodeContent out;
  EXPECT_EQ(agent::discovery::DecodeNameNode(rec("unix:/x", 80).SerializeAsString(), out).message(),
            "instance address \"unix:/x\" is not an IPv4 address or a host name");
}

// The three messages separate a short name that was never stored, one stored with an empty list,
// and one whose chosen entry has an empty node path.
TEST(NameContainer, LookupErrorsByState) {
  NameContainer c;
  std::string ip;
  int port = 0;
  std::vector<NameNodeContent> all;
  EXPECT_EQ(c.GetName("never", ip, port).message(), "shortname to zk node empty");
  EXPECT_EQ(c.GetNameBatch("never", all).message(), "shortname to zk node empty");

  c.SetNameBatch("empty", {}, {});
  EXPECT_EQ(c.GetName("empty", ip, port).message(), "shortname length to zk node empty");
  EXPECT_EQ(c.GetNameBatch("empty", all).message(), "shortname length to zk node empty");

  // An empty node path still takes a place in the list, so the lookup gets past the length check
  // and fails at the later full name check.
  c.SetName("one", "", rec("1.1.1.1", 1));
  EXPECT_EQ(c.GetName("one", ip, port).message(), "no full name");
}

TEST(NameContainer, BatchReplacesListButKeepsRecords) {
  NameContainer c;
  c.SetNameBatch("svc", {"/svc/a", "/svc/b"}, {rec("10.0.0.1", 8000), rec("10.0.0.2", 8001)});
  std::vector<NameNodeContent> all;
  ASSERT_TRUE(c.GetNameBatch("svc", all).ok());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ip(), "10.0.0.1");
  EXPECT_EQ(all[1].port(), 8001u);

  // A new fetch with b alone replaces the list; a is no longer reachable.
  c.SetNameBatch("svc", {"/svc/b"}, {rec("10.0.0.9", 9)});
  EXPECT_EQ(c.FullNames("svc"), std::vector<std::string>{"/svc/b"});
  std::string ip;
  int port = 0;
  ASSERT_TRUE(c.GetName("svc", ip, port).ok());
  EXPECT_EQ(ip, "10.0.0.9");
  EXPECT_EQ(port, 9);

  // One empty list leaves the short name known but empty.
  c.SetNameBatch("svc", {"/svc/a"}, {});
  EXPECT_TRUE(c.FullNames("svc").empty());
  // Mismatched lists never read past the shorter one.
  c.SetNameBatch("svc", {"/svc/a", "/svc/b"}, {rec("1.1.1.1", 1)});
  EXPECT_EQ(c.FullNames("svc"), std::vector<std::string>{"/svc/a"});
}

// With an even random pick, the chance of missing one of the three instances in 300 draws is about
// 3 * (2/3)^300, below 1e-50, so a failure points to an unreachable entry and not to bad luck.
TEST(NameContainer, GetNamePicksEveryInstance) {
  NameContainer c;
  c.SetNameBatch("svc", {"/svc/a", "/svc/b", "/svc/c"}, {rec("a", 1), rec("b", 2), rec("c", 3)});
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    std::string ip;
    int port = 0;
    ASSERT_TRUE(c.GetName("svc", ip, port).ok());
    seen.insert(ip);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b", "c"}));
}

TEST(NameContainer, ChangeListenersHearOfChangedAddressesOnly) {
  NameContainer c;
  std::vector<std::string> heard;
  // The returned handle keeps the subscription alive and must be held. It is declared after the
  // vector its callback writes to, so it is destroyed first.
  auto handle = c.OnChange([&](const std::string& shortName) { heard.push_back(shortName); });
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> heard;  // after the step
  };
  // The steps depend on their order: each starts from the container left by the one before, and
  // its expected list is the whole history so far. A step that repeats the previous list shows
  // that nothing was announced.
  const Step steps[] = {
      {"first list", [&] { c.SetNameBatch("t", {"/t/a"}, {rec("10.0.0.1", 80)}); }, {"t"}},
      {"the same list again", [&] { c.SetNameBatch("t", {"/t/a"}, {rec("10.0.0.1", 80)}); }, {"t"}},
      {"another address under the same node", [&] { c.SetNameBatch("t", {"/t/a"}, {rec("10.0.0.2", 80)}); },
       {"t", "t"}},
      {"an instance added", [&] { c.SetName("t", "/t/b", rec("10.0.0.3", 80)); }, {"t", "t", "t"}},
      {"another name", [&] { c.SetNameBatch("h", {"/h/a"}, {rec("10.0.0.9", 80)}); }, {"t", "t", "t", "h"}},
      {"cleared", [&] { c.ClearNameValues("t"); }, {"t", "t", "t", "h", "t"}},
      {"cleared again", [&] { c.ClearNameValues("t"); }, {"t", "t", "t", "h", "t"}},
  };
  for (const auto& st : steps) {
    st.change();
    EXPECT_EQ(heard, st.heard) << st.what;
  }
  // A listener may read the container: it is called outside the lock, after the change.
  std::vector<std::string> seen;
  auto reader = c.OnChange([&](const std::string& shortName) { seen = c.FullNames(shortName); });
  c.SetNameBatch("t", {"/t/c"}, {rec("10.0.0.4", 80)});
  EXPECT_EQ(seen, std::vector<std::string>{"/t/c"});
  // Once its handle is gone a listener hears nothing.
  handle.reset();
  c.SetNameBatch("t", {}, {});
  // Five entries came from the steps and the sixth from the /t/c batch, which ran while the handle
  // was still held.
  EXPECT_EQ(heard.size(), 6u);
}

TEST(SleepController, WaitsGrowWithoutBound) {
  auto clock = std::make_shared<testsupport::SteppingClock>();  // pauses pass at once, recorded
  // Must come before the first Sleep. On a real clock the upper limits add up to 1 + 2 + ... + 8 =
  // 36 seconds a round, or as much as two hours over 200 rounds.
  common::SetDefaultClock(clock);
  agent::discovery::SleepController sc;
  std::vector<std::set<int64_t>> seen(8);
  for (int round = 0; round < 200; ++round) {
    // A fresh controller puts the range back to its start, so index k means the same wait in every
    // round.
    sc = agent::discovery::SleepController();
    for (int k = 0; k < 8; ++k) {
      ASSERT_TRUE(sc.Sleep());
      int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(sc.interval).count();
      // The k-th wait (from 0) lies in 0..k+1 seconds.
      ASSERT_GE(secs, 0);
      ASSERT_LE(secs, k + 1) << "wait " << k;
      seen[k].insert(secs);
    }
  }
  // Over many rounds the later waits reach their upper end: the range really grows.
  EXPECT_TRUE(seen[7].count(8));
  EXPECT_TRUE(seen[0].count(0) && seen[0].count(1));
  // Each call pauses through the clock exactly once, even when the drawn wait is zero: 1600 in
  // all. The count is taken before the stopped call below, so that call cannot affect it.
  EXPECT_EQ(clock->Sleeps().size(), 200u * 8);

  std::stop_source stop;
  stop.request_stop();
  // A stop requested before the call makes Sleep return false, which tells a retry loop to give
  // up.
  EXPECT_FALSE(sc.Sleep(stop.get_token()));
  common::SetDefaultClock(nullptr);
}

// One bad entry spoils the whole string, even beside a valid server, and a chroot alone names no
// server. Ports 0 and 70000 fall outside 1 to 65535. The connection pointer must stay null after a
// refusal.
TEST(ZkConnectString, RefusedWithoutContactingServers) {
  // None of these may reach a network: they are refused while the server list is checked.
  const char* bad[] = {",", "127.0.0.1:", "127.0.0.1:abc", "127.0.0.1:0", "127.0.0.1:70000", ":2181",
                       "127.0.0.1:2181,", "127.0.0.1:2181,,127.0.0.2:2181", "/chroot"};
  for (const char* cs : bad) {
    agent::discovery::zk::ZkConnPtr conn;
    auto st = agent::discovery::zk::initZkConn(cs, conn);
    EXPECT_TRUE(agent::discovery::zk::IsErrInvalidServers(st)) << cs << ": " << st.message();
    EXPECT_EQ(conn, nullptr);
  }
  agent::discovery::zk::ZkConnPtr conn;
  auto st = agent::discovery::zk::GetZkInstance("", conn);
  EXPECT_EQ(st.message(), "invalid connect string");
}

// The fields are joined by single spaces. An unset error prints as <nil>, but an empty path or
// server prints as nothing and keeps its separator, hence the double space and the space before
// the closing brace in the second event.
TEST(ZkEvent, DefaultTextForm) {
  agent::discovery::zk::Event ev;
  ev.type = agent::discovery::zk::EventType::NodeChildrenChanged;
  ev.state = agent::discovery::zk::State::HasSession;
  ev.path = "/svc";
  ev.server = "127.0.0.1:2181";
  EXPECT_EQ(ev.String(), "{EventNodeChildrenChanged StateHasSession /svc <nil> 127.0.0.1:2181}");
  ev.type = agent::discovery::zk::EventType::NotWatching;
  ev.state = agent::discovery::zk::State::Disconnected;
  ev.path = "";
  ev.err = "zookeeper is closing";
  ev.server = "";
  EXPECT_EQ(ev.String(), "{EventNotWatching StateDisconnected  zookeeper is closing }");
}
