/*
 * Runs the agent's transfer calls against sink servers that record each request and can be told to
 * fail, hang, report a latency or reject samples. A test chooses how a call finds its sink, by a
 * configured address or by a name in the name service. The table of upload cases covers calls that
 * carry the caller's own token, in a plain and a gray form. The agent's counters are globals, so
 * totals are read before the calls and compared by their rise.
 */
#include <regex>
#include <thread>

#include "agent/collectors/gauges.h"
#include "agent/sample/metric.h"
#include "agent/rpc/transfer.h"
#include "fixture.h"

namespace rpctest {
namespace {

using agent::sample::MetricList;
using agent::rpc::ResultMap;

class TransferTest : public RpcTest {};

// Gives the same batch on each call, so a test can rebuild it and compare it with what arrived.
// Sample i has value i + 0.5 and timestamp 1700000000 + i: samples(2)[1] has 1.5, the tag cpu=cpu1
// and 1700000001.
MetricList samples(int n) {
  MetricList out;
  for (int i = 0; i < n; ++i) {
    auto m = agent::sample::GaugeValue("sys.host.cpu.usage", i + 0.5, {"cpu=cpu" + std::to_string(i)});
    m.set_endpoint("127.0.0.2");
    m.set_timestamp(1700000000 + i);
    m.set_frequency(60);
    out.push_back(m);
  }
  return out;
}

// Copies the newest recorded Update request. With none recorded the expectation fails, yet a
// default request is returned, so the caller can go on without reading from an empty list.
telvar3::TransferRequest lastUpdate(const sink::SinkServer& s) {
  auto reqs = s.Requests(kUpdate);
  EXPECT_FALSE(reqs.empty());
  telvar3::TransferRequest r;
  if (!reqs.empty()) r.CopyFrom(*reqs.back().request);
  return r;
}

// Version 4 shows as the 4 that opens the third group, the variant as 8, 9, a or b opening the
// fourth. Upper-case digits are refused.
bool isUuidV4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// A batch of one sample would fail here for want of an address, as
// MissingAddressesAreReportedPerCall shows. Success means that Update returns for an empty batch
// before it looks for one.
TEST_F(TransferTest, EmptyBatchIsDeliveredWithoutAnyConnection) {
  const auto created = agent::rpc::TransferCreateGrpcConnections.load();
  EXPECT_TRUE(agent::rpc::Update({}, false).ok());  // no address is known either
  EXPECT_TRUE(agent::rpc::GGrpcCache().GetConnNums().empty());
  EXPECT_EQ(agent::rpc::TransferCreateGrpcConnections.load(), created);
}

// The reported latency drops from 70000 to 3 between the two calls, which tells the current
// latency from the maximum.
TEST_F(TransferTest, UpdateSendsTheBatchWithTokenAndCountsIt) {
  auto s = StartSink();
  SetNames("transferns", {s->address()});
  const auto success = agent::rpc::TransferSuccessNum.load();
  const auto created = agent::rpc::TransferCreateGrpcConnections.load();

  s->SetLatency(70000);
  ASSERT_TRUE(agent::rpc::Update(samples(3), false).ok());
  s->SetLatency(3);
  ASSERT_TRUE(agent::rpc::Update(samples(2), true).ok());

  auto req = lastUpdate(*s);
  EXPECT_EQ(req.token(), "4719305862");
  EXPECT_EQ(req.ip(), "127.0.0.2");
  EXPECT_TRUE(isUuidV4(req.sessionid())) << req.sessionid();
  ASSERT_EQ(req.metricvalues_size(), 2);
  EXPECT_EQ(req.metricvalues(1).SerializeAsString(), samples(2)[1].SerializeAsString());
  const auto& firstReq = static_cast<const telvar3::TransferRequest&>(*s->Requests(kUpdate)[0].request);
  EXPECT_NE(firstReq.sessionid(), req.sessionid()) << "session id reused";

  // The counter rises by samples, not by calls: 3 + 2 = 5.
  EXPECT_EQ(agent::rpc::TransferSuccessNum.load() - success, 5);
  EXPECT_EQ(agent::rpc::TransferCurrentLatency.load(), 3);
  EXPECT_GE(agent::rpc::TransferMaxLatency.load(), 70000);
  // The second call reused the first call's connection.
  EXPECT_EQ(agent::rpc::TransferCreateGrpcConnections.load() - created, 1);
  // The exposition shows the running total, so the expected line uses the counter's present value
  // and not the rise.
  const std::string gauge = "transfer_connections_create{connections=\"TransferCreate\"} " +
                            std::to_string(agent::rpc::TransferCreateGrpcConnections.load());
  EXPECT_NE(agent::collectors::GaugeExposition().find(gauge), std::string::npos) << gauge;
}

// One sink stands behind each place an address can come from, and the counts at the end show which
// route each call took.
TEST_F(TransferTest, ConfiguredAddressWinsOverTheNameService) {
  auto configured = StartSink();
  auto registered = StartSink();
  auto gray = StartSink();
  SetNames("transferns", {registered->address()});
  SetNames("transfergray", {gray->address()});
  SetTransferAddr(configured->address());

  ASSERT_TRUE(agent::rpc::Update(samples(1), false).ok());
  // StringUpdate and UpdateGray are sent even with an empty list, unlike Update, so the counts
  // below include these calls.
  ASSERT_TRUE(agent::rpc::StringUpdate({}).ok());
  telvar3::TransferRequest up;
  *up.add_metricvalues() = samples(1)[0];
  up.set_token("t");
  ASSERT_TRUE(agent::rpc::ThirdPartUpload(up, false).status.ok());
  // The gray calls always ask the name service.
  ASSERT_TRUE(agent::rpc::UpdateGray({}).ok());
  ASSERT_TRUE(agent::rpc::ThirdPartyGrayUpload(up, false).status.ok());

  EXPECT_EQ(configured->Count(kUpdate), 2u);
  EXPECT_EQ(configured->Count(kStringUpdate), 1u);
  EXPECT_EQ(registered->Count(), 0u);
  EXPECT_EQ(gray->Count(kUpdate), 2u);
}

// The messages are compared whole, so a changed text in the agent has to be changed here too.
// StringUpdate needs an address even for an empty list.
TEST_F(TransferTest, MissingAddressesAreReportedPerCall) {
  EXPECT_EQ(agent::rpc::Update(samples(1), false).message(), "get transfer addr from zk failed");
  EXPECT_EQ(agent::rpc::UpdateGray(samples(1)).message(), "get UpdateGary addr from zk failed");
  EXPECT_EQ(agent::rpc::StringUpdate({}).message(), "get transfer addr from zk failed");
  EXPECT_TRUE(agent::rpc::GGrpcCache().GetConnNums().empty());
}

// The sink is reached but refuses, and the agent has to wrap the status name and the sink's text
// in the same form for all three calls.
TEST_F(TransferTest, ServiceErrorsComeBackAsErrors) {
  auto s = StartSink();
  SetNames("transferns", {s->address()});
  SetNames("transfergray", {s->address()});
  s->SetFail(true);
  const std::string want = "rpc error: code = Unavailable desc = sink: failure requested";
  EXPECT_EQ(agent::rpc::Update(samples(1), false).message(), want);
  EXPECT_EQ(agent::rpc::UpdateGray(samples(1)).message(), want);
  EXPECT_EQ(agent::rpc::StringUpdate({}).message(), want);

  // Recovery: the pooled connection is still good.
  s->SetFail(false);
  EXPECT_TRUE(agent::rpc::Update(samples(1), false).ok());
}

TEST_F(TransferTest, HangingServiceFailsAtTheDeadline) {
  auto s = StartSink();
  SetTransferAddr(s->address());
  // The timeout is in seconds: with 1 the call should last about 1000 ms, and the check below
  // accepts anything from 900 ms.
  agent::config::UpdateConfig([](agent::config::GlobalConfig& c) { c.Transfer.Timeout = 1; });
  s->SetHang(true);
  const auto start = std::chrono::steady_clock::now();
  auto st = agent::rpc::Update(samples(1), false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(st.message().find("code = DeadlineExceeded"), std::string::npos) << st.message();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  // A single request shows that the call reached the sink and was not sent again after the
  // deadline.
  EXPECT_EQ(s->Count(kUpdate), 1u);
}

TEST_F(TransferTest, StringUpdateSendsTextSamples) {
  auto s = StartSink();
  SetTransferAddr(s->address());
  agent::rpc::StringMetricList values(1);
  values[0].set_metric("app.version");
  values[0].set_value("v1.2");
  values[0].set_timestamp(1700000000);
  ASSERT_TRUE(agent::rpc::StringUpdate(values).ok());
  auto reqs = s->Requests(kStringUpdate);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = static_cast<const telvar3::TransferStringRequest&>(*reqs[0].request);
  EXPECT_EQ(req.token(), "4719305862");
  EXPECT_EQ(req.ip(), "127.0.0.2");
  ASSERT_EQ(req.metricvalues_size(), 1);
  EXPECT_EQ(req.metricvalues(0).value(), "v1.2");
  // Comparing the whole text fixes the field order, shows unset fields as empty strings, and
  // proves that the token is left out.
  EXPECT_EQ(agent::rpc::DumpJSON(agent::rpc::formatTransferStringRequest(req)),
            "{\"sessionid\":\"" + req.sessionid() +
                "\",\"ip\":\"127.0.0.2\",\"metricvalues\":[{\"metric\":\"app.version\",\"endpoint\":\"\","
                "\"tags\":\"\",\"value\":\"v1.2\",\"timestamp\":1700000000}]}");
}

// ---- uploads with the uploader's own token ----

enum class Where { Sink, NoAddress, BadTarget };

struct UploadCase {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  bool gray;
  int samples;
  std::string token;
  std::string sessionId;
  Where where;
  bool fail;
  // How many samples the sink reports as invalid. It may exceed the number sent: with 12 of 10 the
  // valid count has to stop at 0, not become -2.
  int64_t invalid;
  // The whole expected map. A Message ending in "..." stands for any text with that beginning.
  ResultMap want;
  std::string wantError;  // empty: success
  size_t wantCalls;
};

ResultMap M(std::initializer_list<std::pair<const std::string, agent::rpc::ResultValue>> l) { return l; }

class UploadTest : public TransferTest, public ::testing::WithParamInterface<UploadCase> {};

// Runs one row of the table. A sink is started even for rows that must not reach it, so that their
// count of 0 is really observed.
TEST_P(UploadTest, MapAndReturnCode) {
  const auto& tc = GetParam();
  auto s = StartSink();
  if (tc.where == Where::Sink) {
    SetNames(tc.gray ? "transfergray" : "transferns", {s->address()});
  } else if (tc.where == Where::BadTarget) {
    // The gray call asks only the name service, so its bad address is registered; the plain call
    // takes it from the configuration.
    if (tc.gray) {
      SetNames("transfergray", {"ipv4:bad:1"});  // a registered ip gRPC cannot parse
    } else {
      SetTransferAddr("ipv4:not-an-address");
    }
  }
  s->SetFail(tc.fail);
  s->SetInvalid(tc.invalid);
  s->SetLatency(42);

  telvar3::TransferRequest req;
  for (const auto& v : samples(tc.samples)) *req.add_metricvalues() = v;
  req.set_token(tc.token);
  req.set_sessionid(tc.sessionId);
  auto res = tc.gray ? agent::rpc::ThirdPartyGrayUpload(req, false) : agent::rpc::ThirdPartUpload(req, false);

  // An ok status does not rule out a Message in the map: the rows empty and some_invalid expect
  // both.
  EXPECT_EQ(res.status.ok(), tc.wantError.empty()) << res.status.message();
  if (!tc.wantError.empty()) {
    EXPECT_NE(res.status.message().find(tc.wantError), std::string::npos) << res.status.message();
  }
  ResultMap want = tc.want;
  // Texts of transport errors are gRPC's own; compare their start only.
  auto msg = res.result.find("Message");
  if (want.count("Message") && msg != res.result.end() &&
      std::get<std::string>(want["Message"]).ends_with("...")) {
    // Cuts the three dots: "invalid target..." has 17 characters and leaves 14. The real text then
    // replaces the pattern, so that the maps can be compared whole.
    auto prefix = std::get<std::string>(want["Message"]);
    prefix.resize(prefix.size() - 3);
    EXPECT_TRUE(std::get<std::string>(msg->second).starts_with(prefix)) << std::get<std::string>(msg->second);
    want["Message"] = msg->second;
  }
  EXPECT_EQ(agent::rpc::ResultMapJSON(res.result), agent::rpc::ResultMapJSON(want));
  EXPECT_EQ(s->Count(kUpdate), tc.wantCalls);
  // lastUpdate itself fails the test when nothing was recorded, so it runs only where a call is
  // expected.
  if (tc.wantCalls > 0) {
    auto sent = lastUpdate(*s);
    EXPECT_EQ(sent.token(), tc.token);
    // A generated id shows in the request only: in the row no_session_id the result map still has
    // an empty SessionId.
    if (tc.sessionId.empty()) {
      EXPECT_TRUE(isUuidV4(sent.sessionid())) << sent.sessionid();
    } else {
      EXPECT_EQ(sent.sessionid(), tc.sessionId);
    }
    EXPECT_EQ(sent.ip(), "127.0.0.2");
    // The caller's request keeps what was filled in, for the gray call that follows.
    EXPECT_EQ(req.sessionid(), sent.sessionid());
    EXPECT_EQ(req.ip(), sent.ip());
  }
}

const std::string kPoints10 = "points total:10,invalid num:10";
const std::string kPoints3 = "points total:10,invalid num:3";

// Plain rows come first, then gray ones, and their maps differ. The plain map has the key
// SessionId, always Valid, Invalid only when samples were rejected, and a RetCode when nothing was
// delivered as valid. The gray map has the key SessionID, always Invalid, Valid only when some
// samples were accepted, and no RetCode. In gray_no_address the map's Message and the status carry
// two different texts.
INSTANTIATE_TEST_SUITE_P(
    Uploads, UploadTest,
    ::testing::Values(
        UploadCase{"delivered", false, 10, "tok", "sid", Where::Sink, false, 0,
                   M({{"Total", 10}, {"Valid", 10}, {"SessionId", "sid"}}), "", 1},
        UploadCase{"empty", false, 0, "tok", "sid", Where::Sink, false, 0,
                   M({{"Total", 0}, {"Valid", 0}, {"SessionId", "sid"}, {"Message", "empty point"},
                      {"RetCode", 110104}}),
                   "", 0},
        UploadCase{"no_address", false, 10, "tok", "", Where::NoAddress, false, 0,
                   M({{"Total", 10}, {"Valid", 0}, {"SessionId", ""},
                      {"Message", "get transfer addr from zk failed"}, {"RetCode", 110105}}),
                   "get transfer addr from zk failed", 0},
        UploadCase{"bad_target", false, 10, "tok", "", Where::BadTarget, false, 0,
                   M({{"Total", 10}, {"Valid", 0}, {"SessionId", ""}, {"Message", "invalid target..."},
                      {"RetCode", 110106}}),
                   "invalid target", 0},
        UploadCase{"no_token", false, 10, "", "sid", Where::Sink, false, 0,
                   M({{"Total", 10}, {"Valid", 0}, {"SessionId", "sid"},
                      {"Message", "Third part request token is empty"}, {"RetCode", 110107}}),
                   "Third part request token is empty", 0},
        UploadCase{"call_fails", false, 10, "tok", "sid", Where::Sink, true, 0,
                   M({{"Total", 10}, {"Valid", 0}, {"SessionId", "sid"}, {"Message", "rpc error: code = Unavailable..."},
                      {"RetCode", 110108}}),
                   "code = Unavailable", 1},
        UploadCase{"all_invalid", false, 10, "tok", "sid", Where::Sink, false, 10,
                   M({{"Total", 10}, {"Valid", 0}, {"Invalid", 10}, {"SessionId", "sid"}, {"Message", kPoints10},
                      {"RetCode", 110109}}),
                   kPoints10, 1},
        UploadCase{"more_invalid_than_sent", false, 10, "tok", "sid", Where::Sink, false, 12,
                   M({{"Total", 10}, {"Valid", 0}, {"Invalid", 12}, {"SessionId", "sid"},
                      {"Message", "points total:10,invalid num:12"}, {"RetCode", 110109}}),
                   "points total:10,invalid num:12", 1},
        UploadCase{"some_invalid", false, 10, "tok", "sid", Where::Sink, false, 3,
                   M({{"Total", 10}, {"Valid", 7}, {"Invalid", 3}, {"SessionId", "sid"}, {"Message", kPoints3}}), "", 1},
        UploadCase{"no_session_id", false, 10, "tok", "", Where::Sink, false, 0,
                   M({{"Total", 10}, {"Valid", 10}, {"SessionId", ""}}), "", 1},
        UploadCase{"gray_delivered", true, 10, "tok", "sid", Where::Sink, false, 0,
                   M({{"Total", 10}, {"Valid", 10}, {"Invalid", 0}, {"SessionID", "sid"}}), "", 1},
        UploadCase{"gray_empty", true, 0, "tok", "sid", Where::Sink, false, 0,
                   M({{"Total", 0}, {"Invalid", 0}, {"SessionID", "sid"}}), "", 0},
        UploadCase{"gray_no_address", true, 10, "tok", "sid", Where::NoAddress, false, 0,
                   M({{"Total", 10}, {"Invalid", 0}, {"SessionID", "sid"},
                      {"Message", "get transfer addr from zk failed"}}),
                   "get UpdateGary addr from zk failed", 0},
        UploadCase{"gray_bad_target", true, 10, "tok", "sid", Where::BadTarget, false, 0,
                   M({{"Total", 10}, {"Invalid", 0}, {"SessionID", "sid"}, {"Message", "invalid target..."}}),
                   "invalid target", 0},
        UploadCase{"gray_no_token", true, 10, "", "sid", Where::Sink, false, 0,
                   M({{"Total", 10}, {"Invalid", 0}, {"SessionID", "sid"},
                      {"Message", "Third part request token is empty"}}),
                   "Third part request token is empty", 0},
        UploadCase{"gray_call_fails", true, 10, "tok", "sid", Where::Sink, true, 0,
                   M({{"Total", 10}, {"Invalid", 0}, {"SessionID", "sid"}, {"Message", "rpc error: code = Unavailable..."}}),
                   "code = Unavailable", 1},
        UploadCase{"gray_all_invalid", true, 10, "tok", "sid", Where::Sink, false, 10,
                   M({{"Total", 10}, {"Invalid", 10}, {"SessionID", "sid"}, {"Message", kPoints10}}), kPoints10, 1},
        UploadCase{"gray_some_invalid", true, 10, "tok", "sid", Where::Sink, false, 3,
                   M({{"Total", 10}, {"Valid", 7}, {"Invalid", 3}, {"SessionID", "sid"}, {"Message", kPoints3}}), "",
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, UploadStatisticsFollowTheAnswers) {
  auto s = StartSink();
  SetNames("transferns", {s->address()});
  SetNames("transfergray", {s->address()});
  const auto ok = agent::rpc::ThirdPartSuccessNum.load();
  const auto grayOk = agent::rpc::ThirdPartGraySuccessNum.load();
  s->SetInvalid(3);
  s->SetLatency(11);
  // No session id is set: the plain call fills one in, and the gray call has to send that same
  // one.
  telvar3::TransferRequest req;
  for (const auto& v : samples(10)) *req.add_metricvalues() = v;
  req.set_token("tok");
  ASSERT_TRUE(agent::rpc::ThirdPartUpload(req, false).status.ok());
  ASSERT_TRUE(agent::rpc::ThirdPartyGrayUpload(req, true).status.ok());
  // All 10 samples count as successes although the sink rejected 3, which show only in the invalid
  // figures.
  EXPECT_EQ(agent::rpc::ThirdPartSuccessNum.load() - ok, 10);
  EXPECT_EQ(agent::rpc::ThirdPartGraySuccessNum.load() - grayOk, 10);
  EXPECT_EQ(agent::rpc::ThirdPartInvalidPoints.load(), 3);
  EXPECT_EQ(agent::rpc::ThirdPartGrayInvalidPoints.load(), 3);
  EXPECT_EQ(agent::rpc::ThirdPartCurrentLatency.load(), 11);
  EXPECT_EQ(agent::rpc::ThirdPartGrayCurrentLatency.load(), 11);
  EXPECT_GE(agent::rpc::ThirdPartMaxLatency.load(), 11);
  EXPECT_GE(agent::rpc::ThirdPartGrayMaxLatency.load(), 11);
  // The gray call sent the same identifiers as the first one.
  auto reqs = s->Requests(kUpdate);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].request->SerializeAsString(), reqs[1].request->SerializeAsString());
}

TEST_F(TransferTest, ConcurrentCallersShareThePool) {
  auto s = StartSink();
  SetTransferAddr(s->address());
  std::vector<std::jthread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) failures += !agent::rpc::Update(samples(5), true).ok();
    });
  }
  // Destroying a jthread joins it, so all 100 calls have ended before the results are read.
  callers.clear();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s->Count(kUpdate), 100u);
  auto nums = agent::rpc::GGrpcCache().GetConnNums();
  // Callers may share connections or open their own, but the pool must not hold more than one for
  // each of the 4 threads.
  EXPECT_GE(nums[s->address()], 1);
  EXPECT_LE(nums[s->address()], 4);
}

}  // namespace
}  // namespace rpctest
