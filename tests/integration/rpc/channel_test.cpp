// The agent's own gRPC client against real servers: the sink (gRPC C++) and a Python grpcio peer
// (tests/support/grpc_peer.py), the same cases against both where both can play them.
#include "agent/rpc/channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "support/env_scope.h"
#include "support/eventually.h"
#include "support/listener.h"
#include "support/processes.h"
#include "support/scratch_dir.h"
#include "telvar3.pb.h"

namespace {

using agent::rpc::CallStatus;
using agent::rpc::Channel;
using agent::rpc::ChannelState;
using agent::rpc::StatusCode;
using namespace std::chrono_literals;

const char* const kUpdate = "/telvar3.Transfer/Update";

// Deadlines are absolute wall-clock times, so each call needs its own, computed just before it
// starts. A negative duration gives a deadline already past.
std::chrono::system_clock::time_point In(std::chrono::milliseconds d) { return std::chrono::system_clock::now() + d; }

std::string Show(const CallStatus& st) {
  return "code " + std::to_string(static_cast<int>(st.error_code())) + " desc " + st.error_message();
}

enum class PeerKind { Sink, Python };

// One server on loopback: the in-process sink or the Python peer as a child process.
class Peer {
 public:
  // A maxStreams of 0 leaves the peer's own limit in place. The value reaches the Python peer
  // alone, so a case that sets it has to be marked pythonOnly.
  explicit Peer(PeerKind kind, int maxStreams = 0) : kind_(kind), maxStreams_(maxStreams) {}
  ~Peer() { Stop(); }

  PeerKind kind() const { return kind_; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Valid for the Sink kind between Start and Stop. A restart builds a new SinkServer, so a
  // reference taken earlier must not be kept across it.
  sink::SinkServer& sinkServer() { return *sink_; }

  // On `port`, or a free one when 0.
  bool Start(int port = 0) {
    if (kind_ == PeerKind::Sink) {
      sink_ = std::make_unique<sink::SinkServer>();
      sink_->SetLatency(7);  // answers of known bytes
      if (!sink_->Start("127.0.0.1:" + std::to_string(port))) return false;
      port_ = sink_->port();
      return true;
    }
    // Each start writes to a file of its own (peer1.out, peer2.out), so that a restart cannot pick
    // up the port line of the run before it.
    const std::string out = dir_.sub("peer" + std::to_string(++starts_) + ".out");
    std::vector<std::string> argv{"/usr/bin/python3", std::string(SOURCE_DIR) + "/tests/support/grpc_peer.py", "--port",
                                  std::to_string(port)};
    if (maxStreams_) {
      argv.push_back("--max-streams");
      argv.push_back(std::to_string(maxStreams_));
    }
    py_ = std::make_unique<testsupport::Child>(argv, out, dir_.sub("peer.err"));
    int got = 0;
    // The child reports its port as a line such as "port 40123". Until that line is there sscanf
    // leaves got at 0. The wait also ends when the child exits, so a failed start is reported
    // without using up the 20 s.
    testsupport::Eventually(
        [&] {
          std::sscanf(testsupport::Slurp(out).c_str(), "port %d", &got);
          return got > 0 || !py_->Running();
        },
        20s, 20ms);
    if (got <= 0) {
      ADD_FAILURE() << "python peer did not start: " << testsupport::Slurp(dir_.sub("peer.err"));
      return false;
    }
    port_ = got;
    return true;
  }

  // The server goes away; what it still holds is cut off.
  void Stop() {
    // Runs both from the cases and from the destructor. The pointers are reset, so a second run
    // does nothing, and Start may follow to bring up a new server. port_ keeps its value.
    if (sink_) sink_->Stop();
    sink_.reset();
    if (py_) py_->Kill();
    py_.reset();
  }

  // Waits until the Python peer's program ended by itself.
  void WaitGone() {
    // Unlike Stop, this does not kill the child. The port has to be given up by the old program
    // before Start can bind it again.
    if (py_) {
      EXPECT_TRUE(testsupport::Eventually([&] { return !py_->Running(); }, 15s));
    }
  }

  // Makes the next calls of Hang()'s path wait for the client's deadline.
  std::string HangPath() {
    // The sink hangs by a switch on its ordinary method, so this must run before the call that is
    // meant to hang. The Python peer has a separate method for it and needs no switch.
    if (kind_ == PeerKind::Sink) {
      sink_->SetHang(true);
      return kUpdate;
    }
    return "/peer.Peer/Hang";
  }
  void EndHang() {
    // Nothing to undo for the Python peer. After a Stop there is nothing to undo either, as the
    // setting went away with the old sink.
    if (sink_) sink_->SetHang(false);
  }

  // A request the peer takes and the answer it gives to it, byte for byte. The sink's are a
  // transfer update and its answer; the Python peer echoes any bytes.
  struct Exchange {
    std::string path, request, answer;
  };
  Exchange Make(const std::string& id, size_t pad) const {
    if (kind_ == PeerKind::Python) return {"/peer.Peer/Echo", id + std::string(pad, 'p') + "\x00\xff%", ""};
    telvar3::TransferRequest req;
    req.set_sessionid(id);
    req.set_ip("127.0.0.9");
    auto* m = req.add_metricvalues();
    m->set_metric("cpu.busy");
    m->set_endpoint("host-" + id);
    // The padding goes into one string field, so pad sets the size of the message while the number
    // of metric values stays at one.
    m->set_tags(std::string(pad, 't'));
    m->set_value(12.5);
    m->set_timestamp(1700000000);
    telvar3::TransferResponse resp;
    resp.set_total(1);
    // Has to match the value Start gives to SetLatency, as the answer is compared byte for byte.
    resp.set_latency(7);
    resp.set_message("ok");
    resp.set_sessionid(id);
    return {kUpdate, req.SerializeAsString(), resp.SerializeAsString()};
  }
  // The echoed answer is the request itself, which is why Make leaves the answer empty for the
  // Python peer.
  std::string Expected(const Exchange& e) const { return kind_ == PeerKind::Python ? e.request : e.answer; }

  // What the server received for the exchange (the sink keeps its requests; the echo proves it).
  void ExpectReceived(const Exchange& e) {
    if (kind_ != PeerKind::Sink) return;
    bool found = false;
    // Looks through all the kept requests and not just the last one, because concurrent calls can
    // arrive in any order.
    for (const auto& r : sink_->Requests(kUpdate)) found = found || r.request->SerializeAsString() == e.request;
    EXPECT_TRUE(found) << "the sink did not receive the request's bytes";
  }

 private:
  PeerKind kind_;
  int maxStreams_;
  testsupport::ScratchDir dir_;
  std::unique_ptr<sink::SinkServer> sink_;
  std::unique_ptr<testsupport::Child> py_;
  int port_ = 0;
  int starts_ = 0;
};

// One call split into `parts` pieces, checked against the peer's answer.
// `parts`: 3 (with empty pieces between them) or 1.
void ExpectServed(Peer& peer, Channel& ch, const std::string& id, size_t pad, int parts = 3) {
  const Peer::Exchange e = peer.Make(id, pad);
  const std::string_view all = e.request;
  std::string answer;
  CallStatus st;
  if (parts == 3) {
    // The last piece takes what the division leaves over: 10 bytes are split into 3, 3 and 4. The
    // pieces are views into e.request, which outlives the call.
    const size_t third = all.size() / 3;
    st = ch.Call(
        e.path,
        {std::string_view(), all.substr(0, third), all.substr(third, third), std::string_view(), all.substr(2 * third)},
        In(10s), answer);
  } else {
    st = ch.Call(e.path, {all}, In(10s), answer);
  }
  // An ASSERT here leaves this helper but not the case that called it, so the caller goes on with
  // its next step.
  ASSERT_TRUE(st.ok()) << Show(st);
  // Compared inside EXPECT_TRUE so that a mismatch logs the size and not the whole payload, which
  // can exceed 100000 bytes.
  EXPECT_TRUE(answer == peer.Expected(e)) << "answer of " << answer.size() << " bytes differs";
  peer.ExpectReceived(e);
}

// The channel is held by a shared_ptr in the fixture so that a case can destroy it while its peer
// is still up.
struct Fixture {
  Peer& peer;
  std::shared_ptr<Channel> ch;
};

// pythonOnly skips the case for the sink. maxStreams is handed to the Peer constructor, where 0
// means no explicit limit.
struct Case {
  const char* name;
  bool pythonOnly;
  int maxStreams;
  std::function<void(Fixture&)> run;
};

// The zlib CRC-32 of the bytes, used to check a large request without sending it back. The length
// is cast to zlib's 32-bit uInt, so the input must stay below 4 GiB.
uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Built once and shared by both parameter values. The lambdas capture nothing, so whatever a case
// changes lives in its Fixture and does not reach the next case.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"success: the pieces arrive as one message, the answer byte for byte", false, 0,
       [](Fixture& f) {
         // Large enough to exceed the default HTTP/2 frame size of 16384 bytes and the default
         // flow-control window of 65535 bytes.
         ExpectServed(f.peer, *f.ch, "first", 100000);
         ExpectServed(f.peer, *f.ch, "tiny", 0, 1);
         EXPECT_EQ(f.ch->State(), ChannelState::Ready);
         // No deadline to speak of.
         const auto e = f.peer.Make("far", 5);
         std::string answer;
         // Adding to the largest time point would overflow, so the channel has to cope with a
         // deadline that leaves no room for arithmetic.
         CallStatus st = f.ch->Call(e.path, {e.request}, std::chrono::system_clock::time_point::max(), answer);
         ASSERT_TRUE(st.ok()) << Show(st);
         EXPECT_TRUE(answer == f.peer.Expected(e));
       }},
      {"deadline exceeded, then the channel carries on", false, 0,
       [](Fixture& f) {
         // Starts out non-empty so that the check below proves that a failed call clears the
         // answer.
         std::string answer = "stale";
         const auto e = f.peer.Make("hang", 10);
         const auto t0 = std::chrono::steady_clock::now();
         CallStatus st = f.ch->Call(f.peer.HangPath(), {e.request}, In(300ms), answer);
         EXPECT_EQ(st.error_code(), StatusCode::DEADLINE_EXCEEDED) << Show(st);
         EXPECT_EQ(st.error_message(), "Deadline Exceeded");
         EXPECT_TRUE(answer.empty());
         // The deadline runs on the system clock and the measurement on the steady clock, so 50 ms
         // are allowed for the difference.
         EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
         if (f.peer.kind() == PeerKind::Python) {
           // The stream was reset: the server's handler learns that the call is gone.
           EXPECT_TRUE(testsupport::Eventually([&] {
             std::string n;
             // The peer is new for this case, so the one call that ran into its deadline makes the
             // count exactly 1. It is polled because the reset reaches the handler some time after
             // the call has returned here.
             return f.ch->Call("/peer.Peer/Cancels", {""}, In(5s), n).ok() && n == "1";
           }));
         }
         f.peer.EndHang();
         ExpectServed(f.peer, *f.ch, "after", 10);
       }},
      {"a deadline already past ends the call before it is sent", false, 0,
       [](Fixture& f) {
         std::string answer;
         const auto e = f.peer.Make("late", 1);
         CallStatus st = f.ch->Call(e.path, {e.request}, In(-1ms), answer);
         EXPECT_EQ(st.error_code(), StatusCode::DEADLINE_EXCEEDED) << Show(st);
         EXPECT_EQ(st.error_message(), "Deadline Exceeded");
         if (f.peer.kind() == PeerKind::Sink) {
           // The sink was started for this case alone, so a count of 0 means that the late request
           // did not reach it.
           EXPECT_EQ(f.peer.sinkServer().Count(), 0u);
         }
       }},
      {"the sink's failure status", false, 0,
       [](Fixture& f) {
         if (f.peer.kind() != PeerKind::Sink) return;  // the Python peer's statuses are the next case
         f.peer.sinkServer().SetFail(true);
         std::string answer;
         const auto e = f.peer.Make("fail", 1);
         CallStatus st = f.ch->Call(e.path, {e.request}, In(5s), answer);
         EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE) << Show(st);
         EXPECT_EQ(st.error_message(), "sink: failure requested");
       }},
      {"every status code with its message (spaces, '%', non-ASCII)", true, 0,
       [](Fixture& f) {
         // 1 to 16 are the gRPC codes that stand for a failure; 0 is OK.
         for (int code = 1; code <= 16; ++code) {
           SCOPED_TRACE(code);
           // gRPC percent-encodes the status message on the wire. The bare '%' signs and the
           // unfinished escape "%2" at the end would come back changed if the text were decoded
           // twice or not encoded at all.
           const std::string msg = "it failed: 100% sure, gr\xc3\xbc\xc3\x9f " + std::to_string(code) + " %2";
           const std::string req = std::to_string(code) + " " + msg;
           std::string answer;
           CallStatus st = f.ch->Call("/peer.Peer/Status", {req}, In(5s), answer);
           EXPECT_EQ(static_cast<int>(st.error_code()), code) << Show(st);
           EXPECT_EQ(st.error_message(), msg);
         }
       }},
      {"an unknown method is UNIMPLEMENTED", true, 0,
       [](Fixture& f) {
         std::string answer;
         CallStatus st = f.ch->Call("/peer.Peer/Nothing", {"x"}, In(5s), answer);
         EXPECT_EQ(st.error_code(), StatusCode::UNIMPLEMENTED) << Show(st);
       }},
      {"server stopped mid-call: UNAVAILABLE, and the same channel works once it is back", false, 0,
       [](Fixture& f) {
         const auto e = f.peer.Make("cut", 1);
         const std::string path = f.peer.HangPath();
         // The lambda refers to e and path, which are declared before the future. The destructor
         // of a future from std::async waits for its task, so both outlive the call even if an
         // ASSERT leaves the case early.
         auto call = std::async(std::launch::async, [&] {
           std::string answer;
           return f.ch->Call(path, {e.request}, In(30s), answer);
         });
         if (f.peer.kind() == PeerKind::Sink) {
           ASSERT_TRUE(f.peer.sinkServer().WaitFor(kUpdate, 1));
         } else {
           // The Python peer offers no count of received requests here. Ready shows just that the
           // connection is up, hence the extra pause for the request itself.
           ASSERT_TRUE(testsupport::Eventually([&] { return f.ch->State() == ChannelState::Ready; }));
           std::this_thread::sleep_for(300ms);  // the request reaches the handler
         }
         // The channel's target is fixed, so the server has to come back on the same port.
         const int port = f.peer.port();
         f.peer.Stop();
         // 10 s is well below the call's deadline of 30 s, so it is the lost connection that ends
         // the call and not the deadline.
         ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
         CallStatus st = call.get();
         EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE) << Show(st);
         ASSERT_TRUE(f.peer.Start(port));
         ExpectServed(f.peer, *f.ch, "back", 10);
       }},
      {"an answer that does not parse is INTERNAL", true, 0,
       [](Fixture& f) {
         telvar3::TransferRequest req;
         req.set_sessionid("s");
         telvar3::TransferResponse resp;
         // Goes through UnaryCall because Call hands back raw bytes and has no message type to
         // parse them into.
         CallStatus st = agent::rpc::UnaryCall(*f.ch, "/peer.Peer/Garbage", req, In(5s), resp);
         EXPECT_EQ(st.error_code(), StatusCode::INTERNAL) << Show(st);
         EXPECT_EQ(st.error_message(), "Failed to parse server response");
       }},
      {"the server goes away gracefully: calls it took complete, the next call dials anew", true, 0,
       [](Fixture& f) {
         std::vector<std::future<CallStatus>> taken;
         for (int i = 0; i < 3; ++i) {
           taken.push_back(std::async(std::launch::async, [&] {
             std::string answer;
             return f.ch->Call("/peer.Peer/Sleep", {"700"}, In(10s), answer);
           }));
         }
         // This pause and the 200 ms one below add up to 500, less than the 700 asked of Sleep, so
         // the taken calls are still open when Echo is tried.
         std::this_thread::sleep_for(300ms);  // the server holds them
         std::string answer;
         CallStatus st = f.ch->Call("/peer.Peer/Stop", {"5000"}, In(5s), answer);
         ASSERT_TRUE(st.ok()) << Show(st);
         // A call while the old connection drains does not go on it: it dials, and nothing listens.
         std::this_thread::sleep_for(200ms);
         st = f.ch->Call("/peer.Peer/Echo", {"x"}, In(5s), answer);
         EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE) << Show(st);
         EXPECT_NE(st.error_message().find("Connection refused"), std::string::npos) << Show(st);
         for (auto& t : taken) {
           st = t.get();
           EXPECT_TRUE(st.ok()) << Show(st);
         }
         // The refused dial has put the channel into back-off, during which a call would fail at
         // once. Idle means that the next call dials again.
         EXPECT_TRUE(testsupport::Eventually([&] { return f.ch->State() == ChannelState::Idle; }));
         const int port = f.peer.port();
         f.peer.WaitGone();
         ASSERT_TRUE(f.peer.Start(port));
         ExpectServed(f.peer, *f.ch, "anew", 10);
       }},
      {"an 8 MiB request", true, 0,
       [](Fixture& f) {
         std::string big(8 << 20, '\0');
         // i * 7 repeats every 256 bytes, so i / 4096 shifts the pattern by one from block to
         // block: byte 0 is 0 and byte 4096 is 1. Neighbouring blocks that are swapped then change
         // the checksum.
         for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
         const std::string_view all = big;
         std::string answer;
         CallStatus st =
             f.ch->Call("/peer.Peer/Digest", {all.substr(0, 1), all.substr(1, 5 << 20), all.substr((5 << 20) + 1)},
                        In(30s), answer);
         ASSERT_TRUE(st.ok()) << Show(st);
         char want[64];
         std::snprintf(want, sizeof want, "%zu %08x", big.size(), Crc(big));
         EXPECT_EQ(answer, want);
       }},
      {"answers up to 4 MiB are taken, larger ones are RESOURCE_EXHAUSTED", true, 0,
       [](Fixture& f) {
         std::string answer;
         CallStatus st = f.ch->Call("/peer.Peer/Big", {"4194299"}, In(30s), answer);  // with the prefix: 4 MiB
         ASSERT_TRUE(st.ok()) << Show(st);
         ASSERT_EQ(answer.size(), 4194299u);
         // Byte i is expected to be i % 256. The step of 4099 is 3 more than a multiple of 256, so
         // the samples run through different values; a step of 4096 would look for 0 each time.
         for (size_t i = 0; i < answer.size(); i += 4099) ASSERT_EQ(static_cast<unsigned char>(answer[i]), i % 256);
         // One byte above the limit of 4194304. The size in the error text is that of the message
         // without its five-byte gRPC prefix.
         st = f.ch->Call("/peer.Peer/Big", {"4194305"}, In(30s), answer);
         EXPECT_EQ(st.error_code(), StatusCode::RESOURCE_EXHAUSTED) << Show(st);
         EXPECT_EQ(st.error_message(), "Received message larger than max (4194305 vs. 4194304)");
         EXPECT_TRUE(answer.empty());
         // Refusing one answer must not cost the channel its later calls.
         ExpectServed(f.peer, *f.ch, "after", 10);
       }},
      {"100 concurrent calls on one channel", false, 0,
       [](Fixture& f) {
         std::vector<std::thread> threads;
         for (int i = 0; i < 100; ++i) {
           // i is captured by value because the loop changes it while the threads run. The ids and
           // the sizes (1000 to 4663 bytes of padding) differ, so an answer given to the wrong
           // call shows up as a mismatch.
           threads.emplace_back([&, i] { ExpectServed(f.peer, *f.ch, "c" + std::to_string(i), 1000 + i * 37); });
         }
         for (auto& t : threads) t.join();
       }},
      {"the server's stream limit: calls beyond it wait for a free stream", true, 4,
       [](Fixture& f) {
         std::atomic<int> ok{0}, peak{0};
         std::vector<std::thread> threads;
         // 20 calls over 4 streams need at least five rounds, so most of them have to queue in the
         // client and still finish within their deadline.
         for (int i = 0; i < 20; ++i) {
           threads.emplace_back([&] {
             std::string answer;
             CallStatus st = f.ch->Call("/peer.Peer/Sleep", {"200"}, In(30s), answer);
             EXPECT_TRUE(st.ok()) << Show(st);
             int n = 0;
             if (st.ok() && std::sscanf(answer.c_str(), "slept %d", &n) == 1) {
               ++ok;
               peak = std::max(peak.load(), n);
             }
           });
         }
         for (auto& t : threads) t.join();
         EXPECT_EQ(ok.load(), 20);
         // The server saw no more at once than it allowed.
         EXPECT_LE(peak.load(), 4);
       }},
      {"a channel destroyed with a call in flight ends that call", false, 0,
       [](Fixture& f) {
         const auto e = f.peer.Make("gone", 1);
         const std::string path = f.peer.HangPath();
         // The task uses a plain reference: a copy of the shared_ptr would keep the channel alive,
         // and reading f.ch in the task would race with the reset below.
         Channel& raw = *f.ch;
         auto call = std::async(std::launch::async, [&] {
           std::string answer;
           return raw.Call(path, {e.request}, In(30s), answer);
         });
         ASSERT_TRUE(testsupport::Eventually([&] { return f.ch->State() == ChannelState::Ready; }));
         // Ready tells of the connection and not of the call, so this leaves time for the request
         // to get under way.
         std::this_thread::sleep_for(100ms);
         f.ch.reset();
         ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
         CallStatus st = call.get();
         EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE) << Show(st);
         EXPECT_EQ(st.error_message(), "Channel shutdown");
       }},
  };
  return cases;
}

class Interop : public ::testing::TestWithParam<PeerKind> {};

// Every case gets a new peer and a new channel. A failed ASSERT inside a case ends just that case,
// while one in this body ends the loop. The fixture is declared after the peer, so the channel is
// destroyed before the server stops.
TEST_P(Interop, Cases) {
  for (const Case& c : Cases()) {
    if (c.pythonOnly && GetParam() != PeerKind::Python) continue;
    SCOPED_TRACE(c.name);
    Peer peer(GetParam(), c.maxStreams);
    ASSERT_TRUE(peer.Start());
    Fixture f{peer, Channel::Create(peer.addr())};
    ASSERT_TRUE(f.ch);
    // Creating a channel does not dial; the connection is made on demand.
    EXPECT_EQ(f.ch->State(), ChannelState::Idle);
    c.run(f);
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop, ::testing::Values(PeerKind::Sink, PeerKind::Python),
                         [](const auto& info) { return info.param == PeerKind::Sink ? "Sink" : "Python"; });

// A target needs a host and a port from 1 to 65535, and an IPv6 address needs brackets, since
// "::1:80" would not show where the address ends. "example.invalid" passes although such names do
// not resolve, so Create does not look the host up.
TEST(Channel, TargetsThatCannotBeOneAreRefused) {
  const struct {
    const char* target;
    bool ok;
  } cases[] = {{"127.0.0.1:8433", true},   {"[::1]:1", true},     {"example.invalid:65535", true},
               {"127.0.0.1", false},       {"127.0.0.1:", false}, {"127.0.0.1:0", false},
               {"127.0.0.1:65536", false}, {":8433", false},      {"[::1]", false},
               {"[]:80", false},           {"::1:80", false},     {"host:80x", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Channel::Create(c.target) != nullptr, c.ok) << c.target;
  }
  EXPECT_EQ(Channel::Create("127.0.0.1:8433")->Target(), "127.0.0.1:8433");
}

TEST(Channel, RefusedConnectionFailsAndBacksOff) {
  const int port = testsupport::ClosedLoopbackPort();
  auto ch = Channel::Create("127.0.0.1:" + std::to_string(port));
  const std::string want =
      "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:" + std::to_string(port) +
      ": Connection refused";
  std::string answer;
  CallStatus st = ch->Call(kUpdate, {"x"}, In(5s), answer);
  EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE) << Show(st);
  EXPECT_EQ(st.error_message(), want);
  EXPECT_EQ(ch->State(), ChannelState::TransientFailure);
  // During the back-off a call fails at once with the same reason, without dialing.
  const auto t0 = std::chrono::steady_clock::now();
  st = ch->Call(kUpdate, {"x"}, In(5s), answer);
  // The bound lies below both the 1 s back-off and the 5 s deadline, so a call that waited for
  // either would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(st.error_message(), want);
  // After the first back-off (1 s) it dials again: a server now there answers.
  sink::SinkServer s;
  ASSERT_TRUE(s.Start("127.0.0.1:" + std::to_string(port)));
  // The 3 s leave room for the first back-off to run out. The server is already listening by then,
  // so the next dial finds it.
  ASSERT_TRUE(testsupport::Eventually([&] { return ch->State() == ChannelState::Idle; }, 3s, 50ms));
  telvar3::TransferRequest req;
  req.set_sessionid("s");
  telvar3::TransferResponse resp;
  st = agent::rpc::UnaryCall(*ch, kUpdate, req, In(5s), resp);
  ASSERT_TRUE(st.ok()) << Show(st);
  EXPECT_EQ(resp.sessionid(), "s");
  EXPECT_EQ(ch->State(), ChannelState::Ready);
}

TEST(Channel, StateDialsAnIdleChannelWhenAsked) {
  sink::SinkServer s;
  ASSERT_TRUE(s.Start());
  auto ch = Channel::Create(s.address());
  EXPECT_EQ(ch->State(false), ChannelState::Idle);
  // This call starts the dial without waiting for it, so the result is polled for below.
  ch->State(true);
  EXPECT_TRUE(testsupport::Eventually([&] { return ch->State() == ChannelState::Ready; }));
}

// ---- through an HTTP CONNECT proxy

// A CONNECT proxy on loopback: one thread per tunnel, relaying both ways.
class ConnectProxy {
 public:
  // With any answer other than 200 each tunnel is refused with that code. The thread starts last
  // because it uses the listening socket at once.
  explicit ConnectProxy(int answer = 200) : answer_(answer) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testsupport::BindLoopbackAnyPort(fd_);
    listen(fd_, 16);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    // The order matters. The flag and the shutdown make the accept loop return, and joining it
    // means that tunnels_ no longer grows. Only then is the socket closed and each tunnel joined.
    // A tunnel that is relaying notices the flag within one poll timeout of 100 ms.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    close(fd_);
    for (auto& t : tunnels_) t.join();
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }
  void tunnel(int c) {
    std::string head;
    char buf[65536];
    // TCP keeps no message borders, so the head can arrive in several reads, and the last read can
    // hold bytes that come after it.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) {
        close(c);
        return;
      }
      head.append(buf, n);
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      // Recorded before anything is answered, so a test whose call has returned is sure to find
      // its request in the list, even if it was refused.
      std::lock_guard lk(mu_);
      requests_.push_back(line);
    }
    int port = 0;
    if (answer_ != 200 || std::sscanf(line.c_str(), "CONNECT 127.0.0.1:%d", &port) != 1) {
      const std::string no = "HTTP/1.1 " + std::to_string(answer_) + " Forbidden\r\n\r\n";
      send(c, no.data(), no.size(), MSG_NOSIGNAL);
      close(c);
      return;
    }
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      close(c);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    // What the client sent right behind the head has already been read from its socket, so it has
    // to be passed on here or the server would miss it. The 4 skips the blank line's "\r\n\r\n".
    const std::string rest = head.substr(head.find("\r\n\r\n") + 4);
    if (!rest.empty()) send(s, rest.data(), rest.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    while (!stop_) {
      // The timeout lets a quiet tunnel look at stop_ again; without it the destructor could wait
      // forever in join.
      if (poll(p, 2, 100) < 0) break;
      bool end = false;
      for (int i = 0; i < 2 && !end; ++i) {
        // Hang-ups and errors are handled like data: the recv that follows drains what is left and
        // then returns 0 or less, which ends the tunnel.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        // p[1 - i] is the other side. The end of either direction closes both sockets.
        if (n <= 0 || send(p[1 - i].fd, buf, n, MSG_NOSIGNAL) != n) end = true;
      }
      if (end) break;
    }
    close(s);
    close(c);
  }

  int answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  // Not guarded by mu_: the accept thread alone adds to it, and the destructor reads it after
  // joining that thread.
  std::vector<std::thread> tunnels_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST(ChannelProxy, CallsGoThroughTheEnvironmentsProxyUnlessExcluded) {
  sink::SinkServer s;
  ASSERT_TRUE(s.Start());
  ConnectProxy proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  telvar3::TransferRequest req;
  req.set_sessionid("p");
  telvar3::TransferResponse resp;
  const struct {
    const char* name;
    const char* grpcProxy;
    const char* httpProxy;
    const char* noProxy;
    bool viaProxy;
    bool expectTunnel;
  } cases[] = {
      {"grpc_proxy", url.c_str(), nullptr, nullptr, true, true},
      {"http_proxy", nullptr, url.c_str(), nullptr, true, true},
      {"excluded by no_grpc_proxy", url.c_str(), nullptr, "localhost,127.0.0.1", true, false},
      {"a channel not asked to use one", url.c_str(), nullptr, nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All five variables are listed so that the proxy settings of the machine running the test
    // cannot decide the outcome. The scope covers both the creation of the channel and its call.
    testsupport::EnvScope env({{"grpc_proxy", c.grpcProxy},
                               {"https_proxy", nullptr},
                               {"http_proxy", c.httpProxy},
                               {"no_grpc_proxy", c.noProxy},
                               {"no_proxy", nullptr}});
    // The proxy serves all the cases and its list keeps growing, so each case compares against the
    // count from before its call.
    const size_t before = proxy.Requests().size();
    // A new channel per case, as a connection left over from the case before would hide which way
    // this one dials.
    auto ch = Channel::Create(s.address(), c.viaProxy);
    CallStatus st = agent::rpc::UnaryCall(*ch, kUpdate, req, In(5s), resp);
    ASSERT_TRUE(st.ok()) << Show(st);
    EXPECT_EQ(resp.sessionid(), "p");
    const auto seen = proxy.Requests();
    if (c.expectTunnel) {
      // An ASSERT, because seen.back() below needs a non-empty list.
      ASSERT_EQ(seen.size(), before + 1);
      EXPECT_EQ(seen.back(), "CONNECT " + s.address() + " HTTP/1.1");
    } else {
      EXPECT_EQ(seen.size(), before);
    }
  }
}

TEST(ChannelProxy, ProxyThatRefusesTheTunnelIsUnavailable) {
  ConnectProxy proxy(403);
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  testsupport::EnvScope env({{"grpc_proxy", url.c_str()}, {"no_grpc_proxy", nullptr}, {"no_proxy", nullptr}});
  // The proxy refuses without dialing the target, so the error names the proxy's address and its
  // 403, not the closed port.
  auto ch = Channel::Create("127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()), true);
  std::string answer;
  CallStatus st = ch->Call(kUpdate, {"x"}, In(5s), answer);
  EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE) << Show(st);
  EXPECT_EQ(st.error_message(), "failed to connect to all addresses; last error: UNAVAILABLE: ipv4:127.0.0.1:" +
                                    std::to_string(proxy.port()) + ": HTTP proxy returned response code 403");
  EXPECT_EQ(ch->State(), ChannelState::TransientFailure);
}

// A server that takes the connection and never speaks HTTP/2: calls wait for it, up to their deadline.
TEST(Channel, CallsWaitForAConnectionUpToTheirDeadline) {
  testsupport::Listener silent;
  ASSERT_TRUE(silent.Listening());
  auto ch = Channel::Create("127.0.0.1:" + std::to_string(silent.Port()));
  std::string answer;
  const auto t0 = std::chrono::steady_clock::now();
  CallStatus st = ch->Call(kUpdate, {"x"}, In(300ms), answer);
  EXPECT_EQ(st.error_code(), StatusCode::DEADLINE_EXCEEDED) << Show(st);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
  // The call's deadline ends the call but not the attempt to connect, which goes on for later
  // calls.
  EXPECT_EQ(ch->State(), ChannelState::Connecting);

  // Destroyed while a call waits for the connection: the call ends, nothing is left on the loop.
  Channel& raw = *ch;
  auto call = std::async(std::launch::async, [&] {
    std::string a;
    return raw.Call(kUpdate, {"y"}, In(30s), a);
  });
  std::this_thread::sleep_for(100ms);
  ch.reset();
  // Well under the call's own 30 s, so it is the channel's destruction that ends it.
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  st = call.get();
  EXPECT_EQ(st.error_code(), StatusCode::UNAVAILABLE) << Show(st);
  EXPECT_EQ(st.error_message(), "Channel shutdown");
}

}  // namespace
