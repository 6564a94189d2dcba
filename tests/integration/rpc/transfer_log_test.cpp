// The log lines of the five transfer calls, to the byte and in order: operators grep for them, and
// the calls share one path that must keep each call's own texts.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/rpc/transfer.h"
#include "fixture.h"
#include "log/logger.h"

namespace rpctest {
namespace {

// The Retry values pass true as the second argument, and their expected output lacks the request
// line. The NoToken values send the same upload with its token cleared.
enum class Call { Update, UpdateRetry, UpdateGray, StringUpdate, Upload, UploadRetry, UploadNoToken, GrayUpload,
                  GrayUploadNoToken };
// Sink: a working service; Failing: it answers with an error; None: no address known; BadTarget: an
// address gRPC cannot dial; PooledElsewhere: the pool holds a connection to the sink while
// transfer.addr names another address.
enum class Peer { Sink, Failing, None, BadTarget, PooledElsewhere };

// The name also serves as the test's name suffix and as part of its log directory, so it must be
// unique and consist of letters, digits and underscores.
struct LogCase {
  const char* name;
  Call call;
  Peer peer;
  // Lines without their time header; <addr> is the sink's address, <sid> the session id it received.
  std::vector<std::string> want;
};

// An empty search text would match at every position and the loop would keep inserting without
// end. That case does occur: the session id is empty when no request reached the sink. Moving on
// by the length of the replacement keeps inserted text from being searched again.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// The flush comes first so that buffered lines are on disk before the directory is read.
std::vector<std::string> logLines(const std::string& dir) {
  logging::Flush();
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Cuts through the first "] ", which ends the time header. Only the first one counts, because
  // messages contain the same two characters after their own tags, as in "[grpc][Update] request".
  // Every line is expected to have such a header.
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find("] ") + 2));
  return lines;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of LogCase.
// Failures then show the case name instead of a dump of the object.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class TransferLogTest : public RpcTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(TransferLogTest, LinesOfOneCall) {
  const auto& tc = GetParam();
  auto s = StartSink();
  // This 7 comes back as "Latency":7 in kAnswer; the two must change together.
  s->SetLatency(7);
  s->SetFail(tc.peer == Peer::Failing);
  switch (tc.peer) {
    case Peer::Sink:
    case Peer::Failing:
      // Both names are registered because the gray calls look up "transfergray" while the others
      // look up "transferns". One setup thus serves every kind of call.
      SetNames("transferns", {s->address()});
      SetNames("transfergray", {s->address()});
      break;
    // The fixture has already emptied the name lists and reset transfer.addr, so there is nothing
    // to arrange for a failed lookup.
    case Peer::None:
      break;
    case Peer::BadTarget:
      // The ordinary calls take this address from the configuration. The gray calls get theirs
      // from the name container, where it has to end in a port; "ipv4:bad:1" is split for storage
      // and appears joined again in the expected line.
      SetTransferAddr("ipv4:not-an-address");
      SetNames("transfergray", {"ipv4:bad:1"});
      break;
    case Peer::PooledElsewhere:
      SetTransferAddr(s->address());
      // A real call fills the process-wide pool with a connection to the sink. The sink's record
      // is then cleared, since exactly one request is asserted further down, and only after that
      // is the configured address changed.
      ASSERT_TRUE(agent::rpc::Update({agent::sample::MetricValue()}, true).ok());
      s->Clear();
      SetTransferAddr("127.0.0.1:1");
      break;
  }

  const std::string logDir = ::testing::TempDir() + "/transfer-log-" + tc.name;
  // The temporary directory can outlive a run, and logLines reads everything in it, so old lines
  // must be removed first.
  std::filesystem::remove_all(logDir);
  // Set up only after the peer is arranged, so that the lines of the priming call above do not end
  // up in the directory that is compared.
  logging::InitLogger(logDir, "transfer_", ".log", 50, "DEBUG");

  agent::sample::MetricValue v;
  v.set_metric("cpu.idle");
  v.set_endpoint("h1");
  v.set_tags("cpu=cpu0");
  // 12.5 has an exact binary form, so it prints as the same short text that kBody expects.
  v.set_value(12.5);
  v.set_timestamp(1700000000);
  telvar3::TransferRequest up;
  *up.add_metricvalues() = v;
  // The token is needed for the call to go through, yet kBody, which the upload cases share with
  // the plain update, does not contain it. The session id and ip are not set here either, but
  // kBody shows both, so the call supplies them.
  up.set_token("tok");
  agent::rpc::StringMetricValue text;
  text.set_metric("app.version");
  text.set_value("v<2>");
  switch (tc.call) {
    case Call::Update:
      agent::rpc::Update({v}, false);
      break;
    case Call::UpdateRetry:
      agent::rpc::Update({v}, true);
      break;
    case Call::UpdateGray:
      agent::rpc::UpdateGray({v});
      break;
    case Call::StringUpdate:
      agent::rpc::StringUpdate({text});
      break;
    case Call::Upload:
      agent::rpc::ThirdPartUpload(up, false);
      break;
    case Call::UploadRetry:
      agent::rpc::ThirdPartUpload(up, true);
      break;
    case Call::UploadNoToken:
      up.clear_token();
      agent::rpc::ThirdPartUpload(up, false);
      break;
    case Call::GrayUpload:
      agent::rpc::ThirdPartyGrayUpload(up, false);
      break;
    case Call::GrayUploadNoToken:
      up.clear_token();
      agent::rpc::ThirdPartyGrayUpload(up, false);
      break;
  }

  auto got = logLines(logDir);
  std::string sid;
  // Cases that fail before sending leave no request, and sid stays empty. Otherwise there must be
  // exactly one, so a hidden second attempt would fail the test. The field is read by reflection
  // because the sink returns requests of different message types through one general interface.
  if (auto reqs = s->Requests(); !reqs.empty()) {
    ASSERT_EQ(reqs.size(), 1u);
    sid = reqs[0].request->GetReflection()->GetString(
        *reqs[0].request, reqs[0].request->GetDescriptor()->FindFieldByName("SessionId"));
  }
  // The session id and the sink's port change from run to run, so they are swapped for fixed
  // marks. Since the id comes from the request the sink received, a match also proves that the
  // logged id is the one that was sent.
  for (auto& l : got) {
    replaceAll(l, sid, "<sid>");
    replaceAll(l, s->address(), "<addr>");
  }
  // Comparing the whole list catches extra, missing and reordered lines, not just wrong texts.
  EXPECT_EQ(got, tc.want);
}

// One-line protobuf text form. Fields that were not set do not appear, in contrast to the JSON
// bodies, which show empty and zero values.
const std::string kBody =
    "SessionId: \"<sid>\" Ip: \"127.0.0.2\" MetricValues { Metric: \"cpu.idle\" Endpoint: \"h1\" Tags: \"cpu=cpu0\" "
    "Value: 12.5 Timestamp: 1700000000 }";
// Total is 1 because each case sends one metric. Invalid is printed although it is 0.
const std::string kAnswer = R"({"Total":1,"Invalid":0,"Latency":7,"Message":"ok","SessionId":"<sid>"})";
const std::string kSinkError = "rpc error: code = Unavailable desc = sink: failure requested";
// In the update_bad_target case this text appears twice: once in the pool's GetOneConn line and
// once in the line of the call itself. The other calls log it only once.
const std::string kBadTarget = "invalid target address: ipv4:not-an-address";
const std::string kBadGray = "invalid target address: ipv4:bad:1";
// The name container's own line for a name with no instance.
const std::string kNoInstance = "[ERROR]shortname length to zk node empty";

// Gives the braces a definite element type, so plain literals and std::string values such as
// kNoInstance can stand in the same list.
std::vector<std::string> L(std::initializer_list<std::string> l) { return l; }

// Each row pairs one call with one peer state and lists the full output expected. The texts differ
// between calls in small ways that must be kept: the gray calls are tagged "UpdateGary" and
// "ThirdPartGaryUpload", the failed lookup of gray_upload_no_address ends without the colon the
// other calls have, and a failed connect is worded differently for Update. The lambda at the end
// names tests after the row, for example Calls/TransferLogTest.LinesOfOneCall/update.
INSTANTIATE_TEST_SUITE_P(
    Calls, TransferLogTest,
    ::testing::Values(
        LogCase{"update", Call::Update, Peer::Sink,
                L({"[INFO][grpc][Update] request to transfer: <addr>,body: " + kBody,
                   "[INFO][grpc][Update] response from transfer: <addr>,body: " + kAnswer})},
        LogCase{"update_retry", Call::UpdateRetry, Peer::Sink,
                L({"[INFO][grpc][Update] response from transfer: <addr>,body: " + kAnswer})},
        LogCase{"update_fails", Call::Update, Peer::Failing,
                L({"[INFO][grpc][Update] request to transfer: <addr>,body: " + kBody,
                   "[ERROR][grpc][Update] sender to transfer: <addr> failed: " + kSinkError})},
        LogCase{"update_no_address", Call::Update, Peer::None,
                L({kNoInstance, "[ERROR][grpc][Update] get transfer addr from zk failed:"})},
        LogCase{"update_bad_target", Call::Update, Peer::BadTarget,
                L({"[ERROR][grpc][GetOneConn] new grpc connection error:" + kBadTarget + ", addr:ipv4:not-an-address",
                   "[ERROR][grpc][Update] connect to transfer failed, add:ipv4:not-an-address, error:" + kBadTarget})},
        // The lines name the pool the connection came from, not the address asked for.
        LogCase{"update_pooled_elsewhere", Call::Update, Peer::PooledElsewhere,
                L({"[INFO][grpc][Update] request to transfer: <addr>,body: " + kBody,
                   "[INFO][grpc][Update] response from transfer: <addr>,body: " + kAnswer})},
        LogCase{"gray", Call::UpdateGray, Peer::Sink,
                L({"[INFO][grpc][UpdateGary] request to transfer: <addr>,body: " + kBody,
                   "[INFO][grpc][UpdateGary] response from transfer: <addr>,body: " + kAnswer})},
        LogCase{"gray_fails", Call::UpdateGray, Peer::Failing,
                L({"[INFO][grpc][UpdateGary] request to transfer: <addr>,body: " + kBody,
                   "[ERROR][grpc][UpdateGary] sender to transfer: <addr> failed: " + kSinkError})},
        LogCase{"gray_no_address", Call::UpdateGray, Peer::None,
                L({kNoInstance, "[ERROR][grpc][UpdateGary] get transfer addr from zk failed:"})},
        LogCase{"gray_bad_target", Call::UpdateGray, Peer::BadTarget,
                L({"[ERROR][grpc][UpdateGary] connection to transfer ipv4:bad:1 failed: " + kBadGray})},
        LogCase{"string", Call::StringUpdate, Peer::Sink,
                L({"[INFO][grpc][StringUpdate] request to transfer: <addr>,body: "
                   R"({"sessionid":"<sid>","ip":"127.0.0.2","metricvalues":[{"metric":"app.version","endpoint":"",)"
                   R"("tags":"","value":"v\u003c2\u003e","timestamp":0}]})",
                   "[INFO][grpc][StringUpdate] response from transfer: <addr>,body: " + kAnswer})},
        LogCase{"string_fails", Call::StringUpdate, Peer::Failing,
                L({"[INFO][grpc][StringUpdate] request to transfer: <addr>,body: "
                   R"({"sessionid":"<sid>","ip":"127.0.0.2","metricvalues":[{"metric":"app.version","endpoint":"",)"
                   R"("tags":"","value":"v\u003c2\u003e","timestamp":0}]})",
                   "[ERROR][grpc][StringUpdate] sender to transfer: <addr> failed: " + kSinkError})},
        LogCase{"string_no_address", Call::StringUpdate, Peer::None,
                L({kNoInstance, "[ERROR][grpc][StringUpdate] get transfer addr from zk failed:"})},
        LogCase{"string_bad_target", Call::StringUpdate, Peer::BadTarget,
                L({"[ERROR][grpc][StringUpdate] connection to transfer ipv4:not-an-address failed: " + kBadTarget})},
        LogCase{"upload", Call::Upload, Peer::Sink,
                L({"[INFO][grpc][ThirdPartUpdate] request to transfer: <addr>,body: " + kBody,
                   "[INFO][grpc][ThirdPartUpdate] response from transfer: <addr>,body: " + kAnswer})},
        LogCase{"upload_retry", Call::UploadRetry, Peer::Sink,
                L({"[INFO][grpc][ThirdPartUpdate] response from transfer: <addr>,body: " + kAnswer})},
        LogCase{"upload_fails", Call::Upload, Peer::Failing,
                L({"[INFO][grpc][ThirdPartUpdate] request to transfer: <addr>,body: " + kBody,
                   "[ERROR][grpc][ThirdPartUpdate] sender to transfer: <addr> failed: " + kSinkError})},
        LogCase{"upload_no_address", Call::Upload, Peer::None,
                L({kNoInstance, "[ERROR][grpc][ThirdPartUpdate] get transfer addr from zk failed:"})},
        LogCase{"upload_bad_target", Call::Upload, Peer::BadTarget,
                L({"[ERROR][grpc][ThirdPartUpdate] connection to transfer ipv4:not-an-address failed: " +
                   kBadTarget})},
        // The token is checked once the connection is had.
        LogCase{"upload_no_token", Call::UploadNoToken, Peer::Sink,
                L({"[ERROR][grpc][ThirdPartUpdate] Third part request token is empty"})},
        LogCase{"upload_no_token_bad_target", Call::UploadNoToken, Peer::BadTarget,
                L({"[ERROR][grpc][ThirdPartUpdate] connection to transfer ipv4:not-an-address failed: " +
                   kBadTarget})},
        LogCase{"gray_upload", Call::GrayUpload, Peer::Sink,
                L({"[INFO][grpc][ThirdPartGaryUpload] request to transfer: <addr>,body: " + kBody,
                   "[INFO][grpc][ThirdPartGaryUpload] response from transfer: <addr>,body: " + kAnswer})},
        LogCase{"gray_upload_fails", Call::GrayUpload, Peer::Failing,
                L({"[INFO][grpc][ThirdPartGaryUpload] request to transfer: <addr>,body: " + kBody,
                   "[ERROR][grpc][ThirdPartGaryUpload] sender to transfer: <addr> failed: " + kSinkError})},
        LogCase{"gray_upload_no_address", Call::GrayUpload, Peer::None,
                L({kNoInstance, "[ERROR][grpc][ThirdPartGaryUpload] get transfer addr from zk failed"})},
        LogCase{"gray_upload_bad_target", Call::GrayUpload, Peer::BadTarget,
                L({"[ERROR][grpc][ThirdPartGaryUpload] connection to transfer ipv4:bad:1 failed: " + kBadGray})},
        LogCase{"gray_upload_no_token", Call::GrayUploadNoToken, Peer::Sink,
                L({"[ERROR][grpc][ThirdPartGaryUpload] Third part request token is empty"})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rpctest
