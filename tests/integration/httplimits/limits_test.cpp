// What the network may reach and how much it may send: the agent's own servers (StartHttp with the
// agent's address on 127.0.0.2, the bare-metal server on 127.0.0.3) over real HTTP, with raw
// sockets where a client must misbehave. Each test runs in a process of its own (ctest), as
// StartHttp serves once per process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "agent/config/config.h"
#include "agent/http/budget.h"
#include "agent/http/server.h"
#include "log/logger.h"
#include "server.h"
#include "support/config_scope.h"
#include "support/processes.h"
#include "support/raw_http.h"
#include "support/stepping_clock.h"
#include "support/zk_server.h"

using namespace std::chrono_literals;

namespace {

const char* const kHost = "127.0.0.2";
const char* const kBareMetal = "127.0.0.3";
const char* const kLoopback = "127.0.0.1";

// A raw client connection; `from` picks the source address.
using Conn = testsupport::RawConnection;

std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

std::string readFiles(const std::string& dir) {
  std::string all;
  if (!std::filesystem::exists(dir)) return all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

class HttpLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sink_ = new sink::SinkServer();
    ASSERT_TRUE(sink_->Start("127.0.0.1:0"));
    dir_ = ::testing::TempDir() + "/httplimits-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    port_ = testsupport::FreeLoopbackPort();
    std::ofstream(dir_ + "/cfg.json") << R"({"ip":")" << kHost << R"(","zk":"127.0.0.1:1","transfer":{"addr":")"
                                      << sink_->address() << R"(","timeout":5,"token":"tk"},
      "heartbeat":{"timeout":5},"http":{"enabled":true,"listen_port":)" << port_ << R"(},
      "log":{"logdir":")" << dir_ << R"(/log","loglevel":"INFO"}})";
    agent::config::LoadConfig(dir_ + "/cfg.json", false);
    logging::InitLogger(dir_ + "/log", "limits_", ".log", 50, "INFO");
    serving_ = new std::thread([] { agent::http::StartHttp(); });
    bareMetal_ = new std::thread([] { agent::http::startHttp4BareMetal(kBareMetal); });
    for (const char* host : {kLoopback, kHost, kBareMetal}) {
      for (int i = 0; i < 500; ++i) {
        Conn c(host, port_);
        if (c.connected()) break;
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  static void TearDownTestSuite() {
    agent::http::StopHttp();
    serving_->join();
    bareMetal_->join();
    sink_->Stop();
  }
  void SetUp() override {
    sink_->Clear();
    sink_->SetFail(false);
  }

  // The whole answer to one request on a fresh connection.
  static std::string ask(const std::string& host, const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Conn c(host, port_);
    EXPECT_TRUE(c.connected()) << host;
    c.Send(request);
    return c.ReadAnswer(limit);
  }

  static std::string log() {
    logging::Flush();
    return readFiles(dir_ + "/log");
  }

  static inline sink::SinkServer* sink_ = nullptr;
  static inline std::thread* serving_ = nullptr;
  static inline std::thread* bareMetal_ = nullptr;
  static inline int port_ = 0;
  static inline std::string dir_;
};

std::string pushBody(int samples, const std::string& pad = "") {
  std::string b = "[";
  for (int i = 0; i < samples; ++i) {
    if (i) b += ",";
    b += R"({"Metric":"app.cpu.m)" + std::to_string(i) + R"(","Endpoint":"h","Value":1,"Timestamp":1700000000,"Tags":")" +
         pad + "\"}";
  }
  return b + "]";
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(HttpLimits, LoopbackOnlyRoutesAreUnknownOnTheHostAndBareMetalListeners) {
  struct Case {
    std::string request;
    std::string unknown;  // the same request to a route nobody serves
    bool servedOnLoopback;
  } cases[] = {
      {get("/debug/zk?addr=10.9.9.9:2181"), get("/no/such/route"), true},
      {get("/debug/transfer?addr=/evil"), get("/no/such/route"), true},
      {get("/api/reload"), get("/no/such/route"), false},
      {get("/api/policy"), get("/no/such/route"), false},
      {get("/debug/pprof/"), get("/no/such/route"), true},
      {get("/debug/pprof"), get("/no/such/route"), false},
      {get("/debug/pprof/heap"), get("/no/such/route"), true},
      {get("/debug/pprof/goroutine"), get("/no/such/route"), true},
      {get("/debug/pprof/threadcreate"), get("/no/such/route"), true},
      {get("/debug/pprof/cmdline"), get("/no/such/route"), true},
      {get("/debug/pprof/symbol"), get("/no/such/route"), true},
      {get("/debug/pprof/profile?seconds=1"), get("/no/such/route"), false},
      {get("/debug/pprof/block"), get("/no/such/route"), true},
      {get("/debug/pprof/mutex"), get("/no/such/route"), true},
      {get("/debug/pprof/trace"), get("/no/such/route"), true},
      {post("/debug/pprof/symbol", ""), post("/no/such/route", ""), true},
      {get("/api/status"), get("/no/such/route"), true},
      {get("/"), get("/no/such/route"), true},
  };
  const auto before = agent::config::Config();
  for (const auto& c : cases) {
    for (const char* host : {kHost, kBareMetal}) {
      const std::string unknown = ask(host, c.unknown);
      ASSERT_EQ(unknown.rfind("HTTP/1.1 404 ", 0), 0u) << unknown;
      EXPECT_EQ(ask(host, c.request), unknown) << host << " " << c.request;
    }
    if (c.servedOnLoopback) {
      const std::string answer = ask(kLoopback, c.request);
      EXPECT_EQ(answer.find("HTTP/1.1 404 "), std::string::npos) << c.request << answer;
    }
  }
  // Nothing the host listener was sent took effect. The loopback one answered, but refused: the
  // setters change the record only once the new ensemble and node are known to answer.
  EXPECT_EQ(agent::config::Config()->Transfer.Ns, before->Transfer.Ns);
  EXPECT_EQ(agent::config::Config()->Zk, before->Zk);
  agent::config::SetConfig(before);

  // The read-only routes and the two push routes stay on the host listener.
  for (const char* path : {"/api", "/api/version", "/api/config", "/api/stats", "/api/collect", "/api/metrics",
                           "/api/cache?type=proc"}) {
    std::string answer = ask(kHost, get(path));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << path << answer.substr(0, 200);
  }
  EXPECT_NE(ask(kHost, post("/api/update", pushBody(1))).find("success"), std::string::npos);
  EXPECT_NE(ask(kHost, post("/api/upload", R"({"Token":"t","MetricValues":[)" + pushBody(1).substr(1) + "}"))
                .find("\"RetCode\":0"),
            std::string::npos);
  EXPECT_EQ(sink_->Count("/telvar3.Transfer/Update"), 2u);
}

TEST_F(HttpLimits, LargerBodyIsAnswered413WithoutReadingOnAndNothingIsForwarded) {
  testsupport::ConfigScope scope([](agent::config::GlobalConfig& c) { c.Http.MaxBody = 1; });
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    const char* host;
    const char* path;
    bool chunked;  // else only the headers are sent, announcing one byte more than allowed
  } cases[] = {
      {kLoopback, "/api/update", false}, {kHost, "/api/update", false},      {kHost, "/api/upload", false},
      {kBareMetal, "/upload", false},    {kHost, "/no/such/route", false},   {kLoopback, "/api/update", true},
      {kHost, "/api/upload", true},      {kBareMetal, "/heartbeat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path + (c.chunked ? " chunked" : ""));
    Conn conn(c.host, port_);
    ASSERT_TRUE(conn.connected());
    std::thread sender;
    std::string head = std::string("POST ") + c.path + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n";
    if (!c.chunked) {
      conn.Send(head + "Content-Length: " + std::to_string(kMiB + 1) + "\r\n\r\n[");
    } else {
      // 2 MiB in chunks of 64 KiB, sent beside the reading: the server stops reading at the limit.
      conn.Send(head + "Transfer-Encoding: chunked\r\n\r\n");
      std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
      sender = std::thread([&conn, chunk] {
        for (int i = 0; i < 32 && conn.Send(chunk); ++i) {
        }
      });
    }
    const std::string answer = conn.ReadAnswer(10s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(conn.ReadUntilClosed(5s)) << "the connection ends after the 413";
    // The sender stops at the close; it uses the connection, so it ends before the connection does.
    if (sender.joinable()) sender.join();
  }
  EXPECT_EQ(sink_->Count(), 0u);

  // Up to the limit a body is read and forwarded as before.
  std::string body = pushBody(1, std::string(kMiB - 200, 'x'));
  ASSERT_LT(body.size(), kMiB);
  std::string answer = ask(kHost, post("/api/update", body));
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_EQ(sink_->Count("/telvar3.Transfer/Update"), 1u);
}

// Both sides of the body limit, for a body told by Content-Length and for one sent in chunks (whose
// framing is not part of the body): up to the limit a body is taken, one byte more is answered 413.
TEST_F(HttpLimits, BodiesUpToTheLimitAreTakenAndOneByteMoreIsAnswered413) {
  testsupport::ConfigScope scope([](agent::config::GlobalConfig& c) { c.Http.MaxBody = 1; });
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kChunk = 0x10000;
  const size_t bare = pushBody(1).size();
  struct Case {
    size_t size;
    bool chunked;
    int status;
  } cases[] = {
      {kMiB - 1, false, 200}, {kMiB, false, 200}, {kMiB + 1, false, 413},
      {kMiB - 1, true, 200},  {kMiB, true, 200},  {kMiB + 1, true, 413},
  };
  size_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " with Content-Length"));
    const std::string body = pushBody(1, std::string(c.size - bare, 'x'));
    ASSERT_EQ(body.size(), c.size);
    std::string request = "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n";
    if (!c.chunked) {
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
      request += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t off = 0; off < body.size(); off += kChunk) {
        const std::string piece = body.substr(off, kChunk);
        std::ostringstream size;
        size << std::hex << piece.size();
        request += size.str() + "\r\n" + piece + "\r\n";
      }
      request += "0\r\n\r\n";
    }
    Conn conn(kHost, port_);
    ASSERT_TRUE(conn.connected());
    // Sent beside the reading: a refused body is not read on.
    std::thread sender([&conn, &request] { conn.Send(request); });
    const std::string answer = conn.ReadAnswer(30s);
    sender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer.substr(0, 300);
    if (c.status == 200) ++forwarded;
    EXPECT_EQ(sink_->Count("/telvar3.Transfer/Update"), forwarded);
  }
}

// A chunked body's framing is not its payload, but is bounded too: an extension beside a body of
// exactly the limit is taken; a size line that never ends is answered 413.
TEST_F(HttpLimits, ChunkFramingIsBoundedApartFromTheBody) {
  testsupport::ConfigScope scope([](agent::config::GlobalConfig& c) { c.Http.MaxBody = 1; });
  constexpr size_t kMiB = 1 << 20;
  const std::string body = pushBody(1, std::string(kMiB - pushBody(1).size(), 'x'));
  ASSERT_EQ(body.size(), kMiB);
  std::ostringstream size;
  size << std::hex << body.size();
  const std::string head = "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"an extension", head + size.str() + ";note=\"x\"\r\n" + body + "\r\n0\r\n\r\n", 200},
      {"a size line without end", head + "10;" + std::string(2 * kMiB, 'e'), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(kHost, port_);
    ASSERT_TRUE(conn.connected());
    std::thread sender([&conn, &c] { conn.Send(c.request); });
    const std::string answer = conn.ReadAnswer(30s);
    sender.join();
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << answer.substr(0, 300);
  }
  EXPECT_EQ(sink_->Count("/telvar3.Transfer/Update"), 1u);
}

// Bodies being read and decoded share one budget across the listeners, taken as their bytes arrive: a
// request that finds no room within a short wait is answered 503 with Retry-After, the rest of its
// body unread and nothing of it forwarded; once the room is free the same request goes through. A
// body larger than the whole budget (but within the body limit) is served alone rather than never.
// The network's requests leave a quarter of the budget to loopback clients.
TEST_F(HttpLimits, BodiesInFlightShareOneBudgetAndARequestWithoutRoomIsAnswered503) {
  testsupport::ConfigScope scope([](agent::config::GlobalConfig& c) { c.Http.BodyBudget = 1; });
  constexpr size_t kKiB = 1 << 10;
  const std::string held = post("/api/update", pushBody(1, std::string(600 * kKiB, 'h')));
  const std::string other = post("/api/update", pushBody(1, std::string(600 * kKiB, 'o')));
  const std::string relayed = "POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(600 * kKiB) +
                              "\r\n\r\n" + std::string(600 * kKiB, ' ');

  // The first request's headers and most of its body: it holds what came.
  Conn first(kLoopback, port_);
  ASSERT_TRUE(first.connected());
  const size_t split = held.size() - 1000;
  first.Send(held.substr(0, split));
  ASSERT_TRUE(testsupport::Eventually([] { return agent::http::RequestMemory().InUse() >= 590 * kKiB; }));

  struct Case {
    const char* host;
    const std::string& request;
  } refused[] = {{kHost, other}, {kLoopback, other}, {kBareMetal, relayed}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.host);
    Conn conn(c.host, port_);
    ASSERT_TRUE(conn.connected());
    conn.Send(c.request);
    const std::string answer = conn.ReadAnswer(10s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 300);
    EXPECT_TRUE(conn.ReadUntilClosed(5s));
  }
  EXPECT_EQ(sink_->Count(), 0u) << "nothing of a refused request is forwarded";

  first.Send(held.substr(split));
  EXPECT_EQ(first.ReadAnswer(10s).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_TRUE(testsupport::Eventually([] { return agent::http::RequestMemory().InUse() == 0; }))
      << "an answered request gives its share back";
  EXPECT_EQ(ask(kHost, other).rfind("HTTP/1.1 200 ", 0), 0u) << "the refused request goes through later";

  const std::string large = post("/api/update", pushBody(1, std::string(1536 * kKiB, 'l')));
  EXPECT_EQ(ask(kLoopback, large).rfind("HTTP/1.1 200 ", 0), 0u) << "a body larger than the budget runs alone";
  EXPECT_EQ(sink_->Count("/telvar3.Transfer/Update"), 3u);
  // Given back right after the answer is written, which the client may read first.
  EXPECT_TRUE(testsupport::Eventually([] { return agent::http::RequestMemory().InUse() == 0; }));

  // A network client holding all the network may: another one finds no room, a loopback one does.
  const std::string wide = post("/api/update", pushBody(1, std::string(760 * kKiB, 'w')));
  Conn remote(kHost, port_);
  ASSERT_TRUE(remote.connected());
  remote.Send(wide.substr(0, wide.size() - 10));
  ASSERT_TRUE(testsupport::Eventually([] { return agent::http::RequestMemory().InUse() >= 750 * kKiB; }));
  const std::string small = post("/api/update", pushBody(1, std::string(100 * kKiB, 's')));
  const std::string refusedAnswer = ask(kHost, small);
  EXPECT_EQ(refusedAnswer.rfind("HTTP/1.1 503 ", 0), 0u) << refusedAnswer.substr(0, 300);
  const std::string servedAnswer = ask(kLoopback, small);
  EXPECT_EQ(servedAnswer.rfind("HTTP/1.1 200 ", 0), 0u) << servedAnswer.substr(0, 300);
  remote.Send(wide.substr(wide.size() - 10));
  EXPECT_EQ(remote.ReadAnswer(10s).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_TRUE(testsupport::Eventually([] { return agent::http::RequestMemory().InUse() == 0; }));
}

TEST_F(HttpLimits, FormEncodedBodiesHaveTheSameLimitAsAnyOther) {
  // What `curl -d` sends: a push marked as form data, well over the library's 8 KiB for forms.
  const std::string body = pushBody(1, std::string(20000, 'x'));
  const std::string request = "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (const char* host : {kLoopback, kHost}) {
    const std::string answer = ask(host, request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << host << " " << answer.substr(0, 300);
  }
  EXPECT_EQ(sink_->Count("/telvar3.Transfer/Update"), 2u);
}

TEST_F(HttpLimits, DefaultBodyLimitIsEightMebibytes) {
  const std::string head = "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: ";
  Conn over(kHost, port_);
  over.Send(head + std::to_string((8 << 20) + 1) + "\r\n\r\n");
  EXPECT_EQ(over.ReadAnswer().rfind("HTTP/1.1 413 ", 0), 0u);
  // Exactly 8 MiB announced: the server waits for the body instead.
  Conn at(kHost, port_);
  at.Send(head + std::to_string(8 << 20) + "\r\n\r\n[");
  EXPECT_EQ(at.ReadAnswer(500ms), "");
}

TEST_F(HttpLimits, SlowClientIsCutOffAtTheRequestDeadline) {
  agent::http::SetRequestDeadline(600ms);
  const std::string body = pushBody(1);
  const std::string request = post("/api/update", body);
  const size_t headerEnd = request.find("\r\n\r\n") + 4;
  struct Case {
    const char* host;
    size_t fastBytes;  // sent at once; then one byte every 100 ms, never the last one
  } cases[] = {
      {kHost, 0},          {kHost, headerEnd},      {kBareMetal, 5},
      {kLoopback, 0},      {kLoopback, headerEnd},  {kHost, request.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " after " + std::to_string(c.fastBytes) + " bytes");
    Conn conn(c.host, port_);
    ASSERT_TRUE(conn.connected());
    conn.Send(request.substr(0, c.fastBytes));
    bool closed = false;
    // Far longer than the deadline, each byte well within any time-out of a single read.
    for (size_t i = c.fastBytes; i + 1 < request.size() && i < c.fastBytes + 50 && !closed; ++i) {
      closed = !conn.Send(request.substr(i, 1)) || !conn.ReadSome(100ms);
    }
    if (!closed) closed = conn.ReadUntilClosed(3s);
    EXPECT_TRUE(closed) << "an unfinished request must be cut off at its deadline: " << conn.got;
    EXPECT_EQ(conn.got, "") << "nothing is answered to a client cut off";
  }
  EXPECT_EQ(sink_->Count(), 0u);

  // The deadline is per request: a kept-alive connection idle for most of it serves the next one.
  Conn conn(kHost, port_);
  conn.Send(request);
  EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
  std::this_thread::sleep_for(400ms);
  conn.Send(request);
  EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
  std::this_thread::sleep_for(400ms);
  conn.Send(request);
  EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
}

// Headers sent a byte at a time, each well within the request's deadline: the connection ends 10 s
// after their first byte, unanswered, on every listener.
TEST_F(HttpLimits, HeadersMustArriveWithinTenSecondsOfTheirFirstByte) {
  std::vector<std::thread> clients;
  std::vector<std::chrono::milliseconds> heldFor(3);
  std::vector<std::string> got(3);
  const char* hosts[] = {kLoopback, kHost, kBareMetal};
  for (size_t i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      Conn conn(hosts[i], port_);
      const auto t0 = std::chrono::steady_clock::now();
      bool open = conn.Send("GET /api/version HTTP/1.1\r\nX-Slow: ");
      while (open && std::chrono::steady_clock::now() - t0 < 20s) open = conn.Send("a") && conn.ReadSome(500ms);
      heldFor[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      got[i] = conn.got;
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(hosts[i]);
    EXPECT_GE(heldFor[i], 9s);
    EXPECT_LT(heldFor[i], 13s) << "the headers were not cut off 10 s after their first byte";
    EXPECT_EQ(got[i], "");
  }
}

TEST_F(HttpLimits, HeadersBeyondTheirLimitCutTheConnection) {
  // Many header lines, each well within the library's line limit, sent within the deadline.
  std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  for (const char* host : {kHost, kLoopback}) {
    SCOPED_TRACE(host);
    Conn conn(host, port_);
    ASSERT_TRUE(conn.connected());
    bool sent = conn.Send("GET /api/version HTTP/1.1\r\nHost: a\r\n");
    for (uint64_t n = 0; sent && n < 2 * agent::http::kMaxHeaderBytes / line.size(); ++n) sent = conn.Send(line);
    EXPECT_TRUE(conn.ReadUntilClosed(3s)) << "the connection must end once the headers pass their limit";
    // The library may still answer the request it could not read as a bad one.
    EXPECT_TRUE(conn.got.empty() || conn.got.rfind("HTTP/1.1 400 ", 0) == 0) << conn.got;
  }
  // A request with ordinary headers is still served.
  Conn conn(kHost, port_);
  conn.Send("GET /api/version HTTP/1.1\r\nHost: a\r\n" + line + line + "\r\n");
  EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
}

// Both sides of the header limit: a request whose request line and headers (the blank line ending
// them included) take exactly the limit is served, one byte more ends the connection.
TEST_F(HttpLimits, HeadersOfExactlyTheLimitAreServedAndOneByteMoreIsNot) {
  const std::string start = "GET /api/version HTTP/1.1\r\nHost: a\r\n";
  auto head = [&](uint64_t bytes) {
    std::string h = start;
    const uint64_t room = bytes - start.size() - 2;  // the headers between the Host line and the end
    const std::string name = "X-Filler: ";
    uint64_t left = room;
    while (left > 0) {
      // Lines of 1 KiB, well within the line limit; the last takes the rest (1 to 2 KiB).
      uint64_t len = left >= 2 * 1024 ? 1024 : left;
      h += name + std::string(len - name.size() - 2, 'a') + "\r\n";
      left -= len;
    }
    h += "\r\n";
    return h;
  };
  struct Case {
    uint64_t bytes;
    bool served;
  } cases[] = {{agent::http::kMaxHeaderBytes, true}, {agent::http::kMaxHeaderBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string request = head(c.bytes);
    ASSERT_EQ(request.size(), c.bytes);
    Conn conn(kHost, port_);
    ASSERT_TRUE(conn.connected());
    conn.Send(request);
    if (c.served) {
      EXPECT_EQ(conn.ReadAnswer(30s).rfind("HTTP/1.1 200 ", 0), 0u) << conn.got.substr(0, 200);
    } else {
      EXPECT_TRUE(conn.ReadUntilClosed(30s)) << "the connection must end once the headers pass their limit";
      EXPECT_TRUE(conn.got.empty() || conn.got.rfind("HTTP/1.1 400 ", 0) == 0) << conn.got.substr(0, 200);
    }
  }
}

TEST_F(HttpLimits, ConnectionsPerRemoteAddressAreCappedOffLoopback) {
  const int cap = agent::http::kMaxConnectionsPerAddress;
  for (const char* host : {kHost, kBareMetal, kLoopback}) {
    SCOPED_TRACE(host);
    const std::string request = get(host == kBareMetal ? "/host" : "/api/version");
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < cap; ++i) {
      held.push_back(std::make_unique<Conn>(host, port_));
      held.back()->Send(request);
      ASSERT_EQ(held.back()->ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u) << i;
    }
    Conn extra(host, port_);
    extra.Send(request);
    const std::string answer = extra.ReadAnswer(2s);
    if (host == kLoopback) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << "the loopback listener has no cap";
      continue;
    }
    EXPECT_EQ(answer, "") << "one connection more than the cap is closed unanswered";
    EXPECT_TRUE(extra.ReadUntilClosed(2s));
    // Another address is not held back by this one.
    Conn other(host, port_, "127.0.0.5");
    other.Send(request);
    EXPECT_EQ(other.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
    // A connection that ends frees its place.
    held.front()->Close();
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          Conn again(host, port_);
          again.Send(request);
          return again.ReadAnswer(1s).rfind("HTTP/1.1 200 ", 0) == 0;
        },
        30s, 50ms));
  }
}

TEST_F(HttpLimits, LoggedRequestTextsAreEscapedAndBounded) {
  // A body that would forge a line of its own when written as it came.
  const std::string forged = "[2026-01-01 00:00:00.000000] [ERROR] forged";
  std::string answer = ask(kHost, post("/api/update", "[{\"Value\":true}]\r\n" + forged));
  EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << answer;
  const std::string big = "[{\"Value\":true}," + std::string(5000, ' ') + "\x01]";
  ask(kHost, post("/api/update", big));
  // A caller's session id in the bare-metal refusal line.
  ask(kBareMetal, post("/upload", "{\"SessionId\":\"s\\n" + forged + "\",\"MetricValues\":[{\"Metric\":\"m\"}]}"));

  const std::string text = log();
  EXPECT_EQ(text.find("\n" + forged), std::string::npos);
  EXPECT_NE(text.find("[http][Update] value type is not int64 or string [{\"Value\":true}]\\r\\n" + forged), std::string::npos)
      << text;
  EXPECT_NE(text.find("[http][Upload4MiniHost]s\\n" + forged + ", check data failed"), std::string::npos) << text;
  auto line = text.find("[http][Update] value type is not int64 or string [{\"Value\":true}, ");
  ASSERT_NE(line, std::string::npos);
  const std::string bigLine = text.substr(line, text.find('\n', line) - line);
  EXPECT_LT(bigLine.size(), 1200u);
  EXPECT_NE(bigLine.find("... (" + std::to_string(big.size()) + " bytes)"), std::string::npos) << bigLine;
}

TEST_F(HttpLimits, TransferRequestLinesAreBoundedWithSampleAndByteCounts) {
  struct Case {
    std::string path;
    std::string body;
    const char* line;  // start of the request log line
    int samples;
  } cases[] = {
      {"/api/update", pushBody(500), "[grpc][Update] request to transfer: ", 500},
      {"/api/update", pushBody(2), "[grpc][Update] request to transfer: ", 2},
      {"/api/upload", R"({"Token":"t","MetricValues":)" + pushBody(300) + "}", "[grpc][ThirdPartUpdate] request to transfer: ",
       300},
  };
  std::string strings = "[";
  for (int i = 0; i < 200; ++i) strings += std::string(i ? "," : "") + R"({"Metric":"m","Endpoint":"h","Value":"v"})";
  strings += "]";
  // Each line is written before its call is made, so the answer to every request, the last one too,
  // is the point after which the log holds all of them; a loaded machine may take long to give it.
  testsupport::ConfigScope patient([](agent::config::GlobalConfig& c) { c.Transfer.Timeout = 60; });
  for (const auto& c : cases) {
    std::string answer = ask(kLoopback, post(c.path, c.body), 90s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  }
  std::string answer = ask(kLoopback, post("/api/update", strings), 90s);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  const std::string text = log();
  auto lineOf = [&](const std::string& start, int nth) {
    size_t pos = 0;
    for (int i = 0; i <= nth; ++i) {
      pos = text.find(start, i ? pos + 1 : 0);
      if (pos == std::string::npos) return std::string();
    }
    return text.substr(pos, text.find('\n', pos) - pos);
  };
  std::string big = lineOf(cases[0].line, 0);
  ASSERT_FALSE(big.empty()) << text.substr(0, 2000);
  EXPECT_LT(big.size(), 1024u + 200u);
  EXPECT_NE(big.find("Metric: \"app.cpu.m0\""), std::string::npos) << big;
  EXPECT_NE(big.find("... (500 samples, "), std::string::npos) << big;
  EXPECT_EQ(big.find("app.cpu.m499"), std::string::npos);
  std::string small = lineOf(cases[1].line, 1);
  EXPECT_NE(small.find("Metric: \"app.cpu.m1\""), std::string::npos) << small;
  EXPECT_EQ(small.find("samples"), std::string::npos) << small;
  EXPECT_EQ(small.back(), '}') << small;
  std::string upload = lineOf(cases[2].line, 0);
  EXPECT_LT(upload.size(), 1024u + 200u);
  EXPECT_NE(upload.find("... (300 samples, "), std::string::npos) << upload;
  EXPECT_EQ(upload.find("Token"), std::string::npos) << upload;
  std::string texts = lineOf("[grpc][StringUpdate] request to transfer: ", 0);
  EXPECT_LT(texts.size(), 1024u + 200u);
  EXPECT_NE(texts.find("... (200 samples, "), std::string::npos) << texts;
}

TEST_F(HttpLimits, IntegerFieldsRefuseFractionAndExponentForms) {
  struct Case {
    const char* host;
    std::string path;
    std::string body;
    const char* answer;
  } cases[] = {
      {kLoopback, "/api/update", R"([{"Metric":"a","Endpoint":"h","Value":1,"Timestamp":1.0}])",
       "value type is not float64 or string"},
      {kLoopback, "/api/update", R"([{"Metric":"a","Endpoint":"h","Value":"x","Timestamp":1e3}])",
       "value type is not unique,valid is float64 or string"},
      {kHost, "/api/upload", R"({"Token":"t","MetricValues":[{"Metric":"a.b.c","Endpoint":"h","Frequency":1e3}]})",
       "\"RetCode\":110102"},
      {kBareMetal, "/upload", R"({"MetricValues":[{"Metric":"a","Endpoint":"h","Timestamp":1.0}]})",
       "\"RetCode\":110102"},
      {kBareMetal, "/heartbeat", R"({"Count":2.0})", "\"RetCode\":110102"},
  };
  for (const auto& c : cases) {
    std::string answer = ask(c.host, post(c.path, c.body));
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << c.body << answer;
    EXPECT_NE(answer.find(c.answer), std::string::npos) << c.body << answer;
  }
  EXPECT_EQ(sink_->Count(), 0u);
}

// Requests sent ahead on one keep-alive connection are answered in their order, each as it would be
// alone, up to the requests one connection serves (five): the last of them says "Connection: close"
// and nothing after it is read.
TEST_F(HttpLimits, PipelinedRequestsAreAnsweredInOrderUpToTheConnectionsCount) {
  for (const char* host : {kLoopback, kHost, kBareMetal}) {
    SCOPED_TRACE(host);
    const bool relay = std::string(host) == kBareMetal;
    const std::string ok = relay ? "/host" : "/api/version";
    const std::string unknown = "/no/such/route";
    Conn conn(host, port_);
    ASSERT_TRUE(conn.connected());
    // Every request in one send, the last but one split from its end by a pause.
    const std::string all = get(ok) + get(unknown) + get(ok) + get(unknown) + get(ok) + get(ok);
    const size_t split = all.size() - get(ok).size() - 3;
    ASSERT_TRUE(conn.Send(all.substr(0, split)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(conn.Send(all.substr(split)));
    const char* status[] = {"200", "404", "200", "404", "200"};
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      const std::string answer = conn.ReadAnswer();
      EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + status[i] + " ", 0), 0u) << answer;
      EXPECT_EQ(answer.find("Connection: close\r\n") != std::string::npos, i == 4) << answer;
    }
    EXPECT_TRUE(conn.ReadUntilClosed(2s));
    EXPECT_EQ(conn.got, "");
  }
}

// The answer carries a real CPU profile, from the profiler loaded for it: its header's words are 0,
// then 3.
void expectCpuProfile(const std::string& answer) {
  const size_t body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  ASSERT_GE(answer.size(), body + 4 + 2 * sizeof(uintptr_t));
  uintptr_t words[2];
  std::memcpy(words, answer.data() + body + 4, sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
}

// A route that blocks (a CPU profile takes its seconds) holds one worker: other connections, new and
// kept alive, idle or sending their headers slowly meanwhile, are answered while it runs.
TEST_F(HttpLimits, ARouteThatBlocksStallsNoOtherConnection) {
  auto profile = std::async(std::launch::async, [] {
    Conn c(kLoopback, port_);
    c.Send(get("/debug/pprof/profile?seconds=4"));
    return c.ReadAnswer(30s);
  });
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Conn>(kLoopback, port_));
  Conn slow(kLoopback, port_);
  ASSERT_TRUE(slow.Send("GET /api/version HTTP/1.1\r\nHo"));
  auto kept = std::make_unique<Conn>(kHost, port_);
  std::this_thread::sleep_for(300ms);  // the profile has started
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ask(i % 2 ? kHost : kLoopback, get("/api/version")).rfind("HTTP/1.1 200 ", 0), 0u);
    if (i == 4) kept = std::make_unique<Conn>(kHost, port_);  // a connection serves five requests
    ASSERT_TRUE(kept->Send(get("/api/version")));
    EXPECT_EQ(kept->ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
  }
  EXPECT_EQ(profile.wait_for(0s), std::future_status::timeout) << "the profile ended early";
  ASSERT_TRUE(slow.Send("st: a\r\n\r\n"));
  EXPECT_EQ(slow.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u);
  const std::string answer = profile.get();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  expectCpuProfile(answer);
}

// Large answers to clients that read them late (their receive buffers kept small) wait for them: each
// gets its answer whole once it reads.
TEST_F(HttpLimits, LargeAnswersReachClientsThatReadThemLate) {
  if (::geteuid() != 0) GTEST_SKIP() << "the symbol route is for root and the agent's user";
  char addr[32];
  std::snprintf(addr, sizeof addr, "%p", reinterpret_cast<void*>(&::getpid));
  constexpr int kAddresses = 20000;  // an answer of hundreds of KiB
  std::string body;
  for (int i = 0; i < kAddresses; ++i) body += std::string(i ? "+" : "") + addr;
  const std::string request = "POST /debug/pprof/symbol HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Conn>(kLoopback, port_, "", 4096));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->Send(request)) << i;
  }
  std::this_thread::sleep_for(1s);  // every answer is made, and waits for its client
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    const std::string answer = clients[i]->ReadAnswer(20s);
    ASSERT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 300);
    const std::string text = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kAddresses) << text.substr(0, 200);
  }
}

// Ends the servers, so it comes last; under ctest every test has a process of its own anyway.
TEST_F(HttpLimits, StopEndsACpuProfileAtOnce) {
  // The profile has started once its file exists (the route makes it before starting the profiler);
  // the files of other runs are listed before the request, which may be served at once.
  auto profileFiles = [] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator("/tmp"))
      if (e.path().filename().string().rfind("agent-cpuprofile-", 0) == 0) out.insert(e.path().string());
    return out;
  };
  const auto before = profileFiles();
  auto profile = std::async(std::launch::async, [] {
    Conn c(kLoopback, port_);
    c.Send(get("/debug/pprof/profile?seconds=100"));
    return c.ReadAnswer(60s);
  });
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const auto& f : profileFiles())
      if (!before.count(f)) return true;
    return false;
  }, 20s)) << "the profile never started";
  agent::http::StopHttp();
  ASSERT_EQ(profile.wait_for(20s), std::future_status::ready) << "the stop must not wait for the profile";
  const std::string answer = profile.get();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  expectCpuProfile(answer);
}

// HTTP/1.1: a request that tells neither a length nor chunks has an empty body. Each listener
// answers it as its route answers an empty body, at once, and reads the next request on.
TEST_F(HttpLimits, APostWithoutALengthHasAnEmptyBodyOnEveryListener) {
  struct Case {
    const char* host;
    const char* path;
    const char* status;
    const char* next;  // a request answered 200 on that listener
  } cases[] = {
      {kLoopback, "/api/update", "400", "/api/version"}, {kHost, "/api/upload", "400", "/api/version"},
      {kBareMetal, "/upload", "400", "/host"},           {kBareMetal, "/heartbeat", "400", "/host"},
      {kBareMetal, "/process", "400", "/host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    Conn conn(c.host, port_);
    ASSERT_TRUE(conn.connected());
    const auto t0 = std::chrono::steady_clock::now();
    conn.Send(std::string("POST ") + c.path + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n\r\n");
    const std::string answer = conn.ReadAnswer(2s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << answer;
    conn.Send(get(c.next));
    EXPECT_EQ(conn.ReadAnswer(2s).rfind("HTTP/1.1 200 ", 0), 0u);
  }
  EXPECT_EQ(sink_->Count(), 0u);
}

TEST_F(HttpLimits, AmbiguousFramingIsAnswered400AndNothingAfterItIsReadAsARequest) {
  // Each request is followed on the same connection by one that would be answered if the server
  // read on: after the refusal the connection must end instead.
  const std::string next = get("/api/version");
  const std::string longText(9000, 'a');
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"repeated Content-Length",
       "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n[]", "400"},
      {"differing Content-Length",
       "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\nContent-Length: 40\r\n\r\n[]", "400"},
      {"non-numeric Content-Length", "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: 2x\r\n\r\n[]", "400"},
      {"signed Content-Length", "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: +2\r\n\r\n[]", "400"},
      {"Content-Length with Transfer-Encoding",
       "POST /api/update HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
       "400"},
      {"body on a GET", "GET /api/version HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n[]", "400"},
      {"chunked GET", "GET /api/version HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"over-long header line", "GET /api/version HTTP/1.1\r\nHost: a\r\nX-Long: " + longText + "\r\n\r\n", "400"},
      {"over-long request line", "GET /api/version?" + longText + " HTTP/1.1\r\nHost: a\r\n\r\n", "414"},
  };
  for (const auto& c : cases) {
    for (const char* host : {kLoopback, kHost, kBareMetal}) {
      SCOPED_TRACE(std::string(c.name) + " to " + host);
      Conn conn(host, port_);
      ASSERT_TRUE(conn.connected());
      conn.Send(c.request + next);
      const std::string answer = conn.ReadAnswer();
      EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + c.status + " ", 0), 0u) << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      EXPECT_TRUE(conn.ReadUntilClosed(5s)) << "the connection stays open after the refusal";
      EXPECT_EQ(conn.got, "") << "what followed the refused request was answered";
    }
  }
  EXPECT_EQ(sink_->Count(), 0u);

  // Well-framed requests on one connection are all answered, and it stays open.
  Conn conn(kLoopback, port_);
  conn.Send("GET /api/version HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n" + post("/api/update", pushBody(1)) + next);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(conn.ReadAnswer().rfind("HTTP/1.1 200 ", 0), 0u) << i;
  EXPECT_FALSE(conn.ReadUntilClosed(300ms));
}

TEST_F(HttpLimits, ListenersHoldABacklogOfPendingConnections) {
  // The listen queue as the kernel reports it (ss: the Send-Q of a listening socket).
  FILE* p = ::popen(("ss -ltnH 'sport = :" + std::to_string(port_) + "' 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ASSERT_EQ(::pclose(p), 0) << out;
  std::istringstream lines(out);
  std::set<std::string> addresses;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::string state, address;
    long recvQ = 0, backlog = 0;
    f >> state >> recvQ >> backlog >> address;
    EXPECT_GE(backlog, 128) << line;
    addresses.insert(address.substr(0, address.rfind(':')));
  }
  EXPECT_EQ(addresses, (std::set<std::string>{kLoopback, kHost, kBareMetal})) << out;
}

TEST_F(HttpLimits, ControlRoutesAreServedToRootAndTheAgentsUserOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as an unprivileged user too";
  constexpr uid_t kNobody = 65534;
  // The status code of one request sent by a shell that runs as `uid` (0: no answer).
  auto statusAs = [](uid_t uid, const std::string& request) {
    const std::string file = dir_ + "/request";
    std::ofstream(file, std::ios::trunc) << request;
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    std::string cmd = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port_) + " && cat " + file +
                      " >&3 && head -c 12 <&3'";
    if (uid != 0) {
      cmd = "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups " + cmd;
    }
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char head[16] = "";
    size_t n = std::fread(head, 1, 12, p);
    ::pclose(p);
    return n == 12 ? std::atoi(head + 9) : 0;
  };
  const auto before = agent::config::Config();
  struct Case {
    std::string request;
    bool control;
  } cases[] = {
      {get("/api/reload"), true},
      {get("/debug/zk?addr=127.0.0.1:1"), true},
      {get("/debug/transfer?addr=/elsewhere"), true},
      {get("/debug/pprof/heap"), true},
      {get("/debug/pprof/cmdline"), true},
      {post("/debug/pprof/symbol", "0x1"), true},
      {get("/api/version"), false},
      {get("/api/config"), false},
      {get("/api/stats"), false},
      {get("/api/metrics"), false},
      {get("/api/policy"), false},
      {post("/api/update", pushBody(1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    const int asNobody = statusAs(kNobody, c.request);
    if (c.control) {
      EXPECT_EQ(asNobody, 403);
    } else {
      EXPECT_GE(asNobody, 200);
      EXPECT_NE(asNobody, 403);
    }
    const int asRoot = statusAs(0, c.request);
    EXPECT_GE(asRoot, 200);
    EXPECT_NE(asRoot, 403);
  }
  EXPECT_NE(log().find("refused /api/reload to 127.0.0.1:"), std::string::npos);
  // The refused setters changed nothing.
  EXPECT_EQ(agent::config::Config()->Zk, before->Zk);
  EXPECT_EQ(agent::config::Config()->Transfer.Ns, before->Transfer.Ns);
  agent::config::SetConfig(before);
}

TEST(ProfileSeconds, ClampedToOneToOneHundredTwenty) {
  struct Case {
    const char* param;
    int seconds;
  } cases[] = {{"", 30},   {"abc", 30},   {"0", 30},    {"-5", 30},  {"1", 1},     {"60", 60},
               {"120", 120}, {"121", 120}, {"100000", 120}, {"99999999999999999999999", 120}, {"5x", 30}};
  for (const auto& c : cases) EXPECT_EQ(agent::http::ProfileSeconds(c.param), c.seconds) << c.param;
}

}  // namespace
