#include <gtest/gtest.h>
#include <zlib.h>
#include <google/protobuf/text_format.h>

#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <set>

#include "support/ring_reference.h"
#include "agent/rpc/hashring.h"
#include "agent/rpc/jsonlog.h"
#include "agent/rpc/transfer.h"
#include "server.h"

namespace {

using agent::rpc::HashRing;

TEST(HashRing, PicksTheOwnerOfTheNextGreaterPoint) {
  const std::vector<std::string> members = {"10.1.0.1:8433", "10.1.0.2:8433", "10.1.0.3:8433", "10.1.0.4:8433"};
  HashRing added;
  for (const auto& m : members) added.Add(m);
  // Built in one go from the list; it must choose the same owners as the ring that grew one member
  // at a time.
  const HashRing built(members);
  std::vector<std::string> keys = {"", "127.0.0.2", "10.20.30.40", "192.168.1.1-mini"};
  // Keys that hash exactly onto a point must move on to the next point.
  for (const auto& m : members)
    for (int i : {0, 7, 19}) keys.push_back(std::to_string(i) + m);
  for (int i = 0; i < 200; ++i) keys.push_back("172.16." + std::to_string(i % 7) + "." + std::to_string(i));
  // Collects the chosen members. The check at the end that all four occur rules out a ring that
  // sends every key to the same place.
  std::set<std::string> used;
  for (const auto& k : keys) {
    std::string got, gotBuilt;
    ASSERT_TRUE(added.Get(k, got).ok());
    ASSERT_TRUE(built.Get(k, gotBuilt).ok());
    EXPECT_EQ(got, testsupport::ReferenceRingPick(members, k)) << k;
    EXPECT_EQ(gotBuilt, got) << k;
    used.insert(got);
  }
  EXPECT_EQ(used.size(), members.size());
}

// Both sides of the ring's ends, with the owners of the smallest and the largest point different: a
// key past the largest point (or exactly on it) wraps to the smallest, a key just below it stays.
TEST(HashRing, KeysPastTheLargestPointWrapToTheSmallest) {
  const std::vector<std::string> members = {"10.1.0.1:8433", "10.1.0.2:8433", "10.1.0.3:8433", "10.1.0.4:8433"};
  std::map<uint32_t, std::string> points;  // checksum to the text that hashes there
  std::map<uint32_t, std::string> owner;
  for (const auto& m : members) {
    for (int i = 0; i < HashRing::kReplicas; ++i) {
      points[agent::rpc::Crc32(std::to_string(i) + m)] = std::to_string(i) + m;
      owner[agent::rpc::Crc32(std::to_string(i) + m)] = m;
    }
  }
  const auto first = points.begin(), second = std::next(first);
  const auto last = std::prev(points.end()), beforeLast = std::prev(last);
  ASSERT_NE(owner[first->first], owner[last->first]) << "the wrap must show in the owner";
  ASSERT_NE(owner[beforeLast->first], owner[last->first]);
  ASSERT_NE(owner[first->first], owner[second->first]);
  // A key whose checksum lies in (lo, hi].
  auto keyIn = [](uint32_t lo, uint32_t hi) {
    for (int i = 0; i < 10000000; ++i) {
      std::string k = "172.16.0." + std::to_string(i);
      uint32_t h = agent::rpc::Crc32(k);
      if (h > lo && h <= hi) return k;
    }
    return std::string();
  };
  struct Case {
    const char* name;
    std::string key;
    std::string want;
  } cases[] = {
      {"past the largest point", keyIn(last->first, UINT32_MAX), owner[first->first]},
      {"exactly on the largest point", last->second, owner[first->first]},
      {"just below the largest point", keyIn(beforeLast->first, last->first - 1), owner[last->first]},
      {"below the smallest point", keyIn(0, first->first - 1), owner[first->first]},
      {"exactly on the smallest point", first->second, owner[second->first]},
  };
  HashRing added;
  for (const auto& m : members) added.Add(m);
  const HashRing built(members);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.key.empty()) << "no key found in the range";
    std::string got;
    ASSERT_TRUE(added.Get(c.key, got).ok());
    EXPECT_EQ(got, c.want) << c.key;
    ASSERT_TRUE(built.Get(c.key, got).ok());
    EXPECT_EQ(got, c.want) << c.key;
  }
}

TEST(HashRing, EmptyRingIsAnErrorAndOneMemberOwnsEverything) {
  HashRing ring;
  std::string got;
  EXPECT_FALSE(ring.Get("127.0.0.2", got).ok());
  ring.Add("10.1.0.1:8433");
  ring.Add("10.1.0.1:8433");  // adding twice changes nothing
  for (const char* k : {"a", "b", "127.0.0.2", "0" "10.1.0.1:8433"}) {
    ASSERT_TRUE(ring.Get(k, got).ok());
    EXPECT_EQ(got, "10.1.0.1:8433");
  }
}

TEST(Json, MessagesUseSchemaNamesAndLeaveZeroValuesOut) {
  telvar3::HeartbeatAliveRequest alive;
  alive.set_ip("127.0.0.2");
  alive.set_timestamp(1700000000);
  EXPECT_EQ(agent::rpc::DumpJSON(agent::rpc::MessageToJSON(alive)),
            R"({"Ip":"127.0.0.2","TimeStamp":1700000000})");

  telvar3::TransferRequest req;
  req.set_sessionid("s");
  auto* m = req.add_metricvalues();
  m->set_metric("a<b>&c");
  m->set_value(1.5);
  m->set_timestamp(-3);
  // A sample with nothing set must still appear, as {}, so that the number of entries in the log
  // matches the request.
  req.add_metricvalues();
  EXPECT_EQ(agent::rpc::DumpJSON(agent::rpc::MessageToJSON(req)),
            R"({"SessionId":"s","MetricValues":[{"Metric":"a\u003cb\u003e\u0026c","Value":1.5,"Timestamp":-3},{}]})");

  telvar3::AgentPluginsResponse plugins;
  plugins.add_ports(22);
  // The largest 32-bit unsigned value would print as -1 if it were handled as a signed number.
  plugins.add_ports(4294967295u);
  EXPECT_EQ(agent::rpc::DumpJSON(agent::rpc::MessageToJSON(plugins)), R"({"Ports":[22,4294967295]})");
}

TEST(Json, ResultMapIsAnObjectWithSortedKeys) {
  // Given out of order on purpose, so the sorted output cannot come from the order of insertion.
  agent::rpc::ResultMap m{{"Valid", int64_t{7}}, {"Message", std::string("x")}, {"Invalid", int64_t{3}}};
  EXPECT_EQ(agent::rpc::ResultMapJSON(m), R"({"Invalid":3,"Message":"x","Valid":7})");
}

// The transfer request's log text is the library's single-line text form, byte for byte: checked
// against the library's own printer over the values that are printed differently (escapes, the
// doubles of 15 and 17 digits, -0.0, NaN, infinities, 64-bit extremes, zero values left out).
TEST(ProtoText, TransferRequestTextIsTheLibrarysSingleLineForm) {
  auto library = [](const telvar3::TransferRequest& r) {
    google::protobuf::TextFormat::Printer p;
    p.SetSingleLineMode(true);
    std::string s;
    p.PrintToString(r, &s);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  };
  using MV = telvar3::TransferRequest::MetricValue;
  struct Case {
    const char* name;
    std::function<void(telvar3::TransferRequest&)> fill;
  };
  auto one = [](std::function<void(MV&)> f) {
    return [f](telvar3::TransferRequest& r) { f(*r.add_metricvalues()); };
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases = {
      {"empty", [](telvar3::TransferRequest&) {}},
      {"head fields only", [](telvar3::TransferRequest& r) { r.set_sessionid("s-1"); r.set_ip("10.0.0.1"); }},
      {"a whole sample", one([](MV& m) {
         m.set_metric("sys.host.cpu.usage"); m.set_endpoint("host-a"); m.set_tags("cpu=cpu2,mode=user");
         m.set_value(12.5); m.set_timestamp(1767225600); m.set_metrictype("GAUGE"); m.set_frequency(60); })},
      {"an empty sample", one([](MV&) {})},
      {"escapes", one([](MV& m) { m.set_metric("a\"b'c\\d\ne\rf\tg"); m.set_tags(std::string("x\0y\x01\x1f\x7f", 7)); })},
      {"non-ASCII and a hex digit after an escape", one([](MV& m) { m.set_endpoint("h\xc3\xa9te\x01" "1f\xff"); })},
      {"trailing space in a string", one([](MV& m) { m.set_metric("m "); })},
      {"negative zero", one([](MV& m) { m.set_value(-0.0); })},
      {"not a number", one([nan](MV& m) { m.set_value(nan); })},
      {"negative not a number", one([nan](MV& m) { m.set_value(-nan); })},
      {"infinities", [inf](telvar3::TransferRequest& r) {
         r.add_metricvalues()->set_value(inf); r.add_metricvalues()->set_value(-inf); }},
      {"17 digits", [](telvar3::TransferRequest& r) {
         for (double v : {0.1, 1.0 / 3, 2.0 / 3, 123456789.123456789, 1e-7, 5e-324, 2.2250738585072014e-308,
                          1.7976931348623157e308, 1e21, 1e15, 123456789012345678.0, -4.35, 0.3})
           r.add_metricvalues()->set_value(v); }},
      {"64-bit extremes", [](telvar3::TransferRequest& r) {
         auto* m = r.add_metricvalues();
         m->set_timestamp(std::numeric_limits<int64_t>::min());
         m->set_frequency(std::numeric_limits<int64_t>::max());
         r.add_metricvalues()->set_timestamp(-1); }},
      {"token", [](telvar3::TransferRequest& r) { r.set_token("t\"k"); r.add_metricvalues()->set_metric("m"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    telvar3::TransferRequest r;
    c.fill(r);
    EXPECT_EQ(agent::rpc::TransferRequestText(r), library(r));
  }
  telvar3::TransferRequest many;
  many.set_sessionid("s");
  for (int i = 0; i < 50; ++i) {
    auto* m = many.add_metricvalues();
    m->set_metric("sys.host.cpu.usage");
    m->set_tags("cpu=cpu" + std::to_string(i));
    m->set_value(i * 0.7);
  }
  const std::string line = agent::rpc::TransferRequestText(many);
  EXPECT_EQ(line, library(many));
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(SessionId, FreshVersion4UuidsInLowerCase) {
  // The 4 that opens the third group is the version, and 8, 9, a or b at the start of the fourth
  // is the variant; the other digits are free.
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto id = agent::rpc::NewSessionId();
    EXPECT_TRUE(std::regex_match(id, re)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RpcErrorText, NamesTheCode) {
  struct Case {
    agent::rpc::StatusCode code;
    const char* want;
  };
  using agent::rpc::StatusCode;
  for (const auto& tc : {Case{StatusCode::DEADLINE_EXCEEDED, "rpc error: code = DeadlineExceeded desc = late"},
                         Case{StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = late"},
                         Case{StatusCode::UNAUTHENTICATED, "rpc error: code = Unauthenticated desc = late"},
                         Case{StatusCode::CANCELLED, "rpc error: code = Canceled desc = late"}}) {
    EXPECT_EQ(agent::rpc::RpcErrorText(agent::rpc::CallStatus(tc.code, "late")), tc.want);
  }
}

TEST(SinkLine, PrintsTheMethodAndMasksTheToken) {
  telvar3::TransferRequest req;
  req.set_ip("127.0.0.2");
  req.set_token("4719305862");
  const auto line = sink::RequestLine("/telvar3.Transfer/Update", req);
  // The token is replaced by a fixed "***", so not even its length shows in the line.
  EXPECT_EQ(line, R"({"method":"/telvar3.Transfer/Update","request":{"Ip":"127.0.0.2","Token":"***"}})");
}

}  // namespace

// Request log lines keep 1 KiB of the request text, rendering only as many samples as that needs.
TEST(CappedRequestText, WholeTextUpToOneKibibyteThenCounts) {
  // A request text of n samples of `each` bytes between a fixed head and a closing bracket.
  auto textOf = [](int k, const std::string& each) {
    // The head takes 5 bytes and the closing bracket 1, so a single sample of 1018 bytes gives
    // exactly 1024.
    std::string t = "head{";
    for (int i = 0; i < k; ++i) t += each;
    return t + "}";
  };
  struct Case {
    int samples;
    std::string each;
    bool whole;
  } cases[] = {
      {0, "", true},
      {3, "sample ", true},
      {1, std::string(1018, 'x'), true},   // exactly 1024 bytes
      {1, std::string(1019, 'x'), false},  // one more
      {500, "MetricValues { Metric: \"a.b.c\" Value: 1 } ", false},
      {200, "\xE4\xB8\xAD\xE6\x96\x87", false},  // a cut inside a character moves back to its start
  };
  for (const auto& c : cases) {
    // The highest number of samples the function asked the callback to render.
    int largest = 0;
    // The 4321 is passed in and not measured; it must turn up unchanged in the suffix.
    std::string got = agent::rpc::CappedRequestText(c.samples, 4321, [&](int k) {
      largest = std::max(largest, k);
      return textOf(k, c.each);
    });
    const std::string full = textOf(c.samples, c.each);
    if (c.whole) {
      EXPECT_EQ(got, full);
      continue;
    }
    const std::string suffix = "... (" + std::to_string(c.samples) + " samples, 4321 bytes)";
    // Must stop the test if it fails, since the subtraction below would wrap around on a shorter
    // text.
    ASSERT_GT(got.size(), suffix.size());
    EXPECT_EQ(got.substr(got.size() - suffix.size()), suffix) << got;
    const std::string kept = got.substr(0, got.size() - suffix.size());
    EXPECT_LE(kept.size(), agent::rpc::kLogRequestMax);
    // A UTF-8 character has at most 4 bytes, so moving the cut back to its start gives up at most
    // 3. With 3-byte characters after the 5-byte head, 339 of them end at byte 1022 and the next
    // would cross 1024, so the cut falls at 1022.
    EXPECT_GT(kept.size(), agent::rpc::kLogRequestMax - 4);
    EXPECT_EQ(full.compare(0, kept.size(), kept), 0) << "the kept part is the start of the whole text";
    // Bytes of the form 10xxxxxx continue a character, so the first byte left out must not be one
    // of them.
    EXPECT_NE(static_cast<unsigned char>(full[kept.size()]) & 0xC0, 0x80) << "not inside a character";
    // At 42 bytes a sample, 25 samples already pass 1024 bytes; the limit of 100 leaves room for
    // rendering somewhat more than needed, but not for all 500.
    if (c.samples == 500) EXPECT_LT(largest, 100) << "a large batch is not rendered whole";
  }
}
