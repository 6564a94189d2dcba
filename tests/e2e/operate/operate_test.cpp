// Running the agent: the configuration check (-t), reload on SIGHUP, a second stop signal during a
// slow clean stop, and the size limit of the spool.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "e2e/faults/fixture.h"
#include "support/listener.h"

namespace {

using namespace faults;

using testsupport::Listener;

class Operate : public ::testing::Test {
 protected:
  // Short intervals, HTTP on a free loopback port (0: off), the transfer service at a fixed address
  // (no name service).
  Json config(int httpPort, const std::string& transferAddr, int transferTimeout = 2) {
    testsupport::AgentConfig c;
    c.ip = "127.0.0.2";
    c.logdir = dir.sub("log");
    c.spool = dir.sub("spool");
    c.spoolgray = dir.sub("spoolgray");
    c.httpPort = httpPort;
    c.transferTimeout = transferTimeout;
    Json j = Json::parse(testsupport::AgentConfigJson(c));
    j["transfer"]["addr"] = transferAddr;
    return j;
  }
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir.sub(name)) << text;
    return dir.sub(name);
  }
  std::unique_ptr<Child> start(const std::string& cfgPath, const std::string& name = "agent") {
    fs::create_directories(dir.sub("log"));
    names.push_back(name);
    return std::make_unique<Child>(std::vector<std::string>{AGENT_BINARY, "-c", cfgPath}, dir.sub(name + ".out"),
                                   dir.sub(name + ".err"));
  }
  bool started(const std::string& name = "agent") {
    return Eventually([&] { return Slurp(dir.sub(name + ".out")).find("start agent success") != std::string::npos; },
                      60s);
  }
  std::string report(const testsupport::Sink* sink = nullptr) {
    std::string d;
    if (sink) d += "--- sink.err\n" + testsupport::Tail(sink->Err(), 3000);
    for (const auto& n : names)
      d += "--- " + n + ".out\n" + testsupport::Tail(dir.sub(n + ".out"), 3000) + "--- " + n + ".err\n" +
           testsupport::Tail(dir.sub(n + ".err"), 6000);
    return d + testsupport::LogTails(dir.sub("log"));
  }
  std::string logs() { return testsupport::AllLogs(dir.sub("log")); }

  testsupport::ScratchDir dir;
  std::vector<std::string> names;
};

TEST_F(Operate, ConfigurationCheckLoadsAndStartsNothing) {
  Listener zk, http;
  ASSERT_GT(zk.Port(), 0);
  ASSERT_GT(http.Port(), 0);
  // A file that would start a full agent: HTTP on a port we hold, ZooKeeper on our listener.
  Json good = config(http.Port(), "127.0.0.1:1");
  good["ip"] = "127.0.0.1";
  good["zk"] = "127.0.0.1:" + std::to_string(zk.Port());
  good["log"]["logdir"] = dir.sub("checklog");
  Json unknown = good;
  unknown["no_such_key"] = {{"deep", {1, 2}}};
  unknown["resend"]["also_unknown"] = true;
  Json wrongType = good;
  wrongType["package"]["size"] = "500";
  Json fraction = good;
  fraction["resend"]["maxsize"] = 1.5;

  const std::string missing = dir.sub("missing.json");
  struct Case {
    const char* name;
    std::string path;
    int code;
    std::string out;  // exact standard output
    std::string err;  // exact standard error
  } cases[] = {
      {"good", write("good.json", good.dump()), 0, "configuration ok\n", ""},
      {"unknown keys are ignored", write("unknown.json", unknown.dump()), 0, "configuration ok\n", ""},
      {"wrong type", write("wrong.json", wrongType.dump()), 1, "",
       "[ERROR][config][LoadConfig] parse config file: " + dir.sub("wrong.json") +
           " fail: json: cannot unmarshal string into Go struct field PackageConfig.package.size of type int\n"},
      {"fraction for an integer", write("fraction.json", fraction.dump()), 1, "",
       "[ERROR][config][LoadConfig] parse config file: " + dir.sub("fraction.json") +
           " fail: json: cannot unmarshal number 1.5 into Go struct field ResenderConfig.resend.maxsize of type int\n"},
      {"not JSON", write("broken.json", "{\"ip\": "), 1, "",
       "[ERROR][config][LoadConfig] parse config file: " + dir.sub("broken.json") +
           " fail: unexpected end of JSON input\n"},
      {"missing", missing, 1, "",
       "[ERROR][config][LoadConfig] config file: " + missing +
           " is not existent. maybe you need `mv cfg.example.json cfg.json`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child a({AGENT_BINARY, "-t", "-c", c.path}, dir.sub("t.out"), dir.sub("t.err"));
    EXPECT_EQ(a.ExitCode(30s), c.code);
    EXPECT_EQ(Slurp(dir.sub("t.out")), c.out);
    EXPECT_EQ(Slurp(dir.sub("t.err")), c.err);
    EXPECT_FALSE(fs::exists(dir.sub("checklog"))) << "a log directory was made";
    EXPECT_FALSE(zk.Contacted()) << "ZooKeeper was dialled";
  }
  // Nothing was served either: our own listener on the HTTP port never lost its port (a
  // connection to it still reaches our listener), and no file appeared beside the configurations.
  EXPECT_FALSE(http.Contacted()) << "the check called the HTTP port";
  {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(http.Port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_TRUE(testsupport::Eventually([&] { return http.Contacted(); }, 5s)) << "the HTTP port changed hands";
    ::close(fd);
  }
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n.ends_with(".json") || n == "t.out" || n == "t.err") << n;
  }
}

TEST_F(Operate, HangupReloadsAndABadFileIsKept) {
  const int port = testsupport::FreeLoopbackPort();
  Json cfg = config(port, "127.0.0.1:1");
  cfg["transfer"]["enabled"] = false;  // nothing to deliver: this is about the configuration
  cfg["resend"]["maxsize"] = 64;
  const std::string path = write("agent.json", cfg.dump(2));
  auto agent = start(path);
  ASSERT_TRUE(started()) << report();
  auto maxsize = [&]() -> int64_t {
    Answer a = Call(port, "GET", "/api/config");
    Json j = Json::parse(a.body, nullptr, false);
    if (a.status != 200 || j.is_discarded() || !j["resend"].is_object()) return -100;
    return j["resend"]["maxsize"].get<int64_t>();
  };
  ASSERT_TRUE(Eventually([&] { return maxsize() == 64; }, 30s)) << report();

  // A hang-up with a changed file: the new value is in force, the agent runs on.
  cfg["resend"]["maxsize"] = 128;
  write("agent.json", cfg.dump(2));
  agent->Signal(SIGHUP);
  EXPECT_TRUE(Eventually([&] { return maxsize() == 128; }, 30s)) << report();
  EXPECT_TRUE(Eventually([&] { return logs().find("[INFO][main] reload config.Signal: hangup\n") != std::string::npos; },
                         10s))
      << report();
  EXPECT_NE(logs().find("[http][router] reload config,set the loglevel to INFO"), std::string::npos);
  EXPECT_NE(Slurp(dir.sub("agent.err")).find("[INFO][config][LoadConfig] read config file: " + path + " success"),
            std::string::npos);

  // A broken file: logged, the running configuration stays, the agent goes on serving.
  write("agent.json", "{\"resend\": {\"maxsize\": 256},");
  agent->Signal(SIGHUP);
  EXPECT_TRUE(Eventually(
      [&] {
        return logs().find("[ERROR][http][router] reload config failed: [ERROR][config][LoadConfig] parse config "
                           "file: " + path + " fail: unexpected end of JSON input") != std::string::npos;
      },
      30s))
      << report();
  EXPECT_TRUE(agent->Running());
  EXPECT_EQ(maxsize(), 128);
  EXPECT_EQ(Call(port, "GET", "/api/version").status, 200);

  // The route does the same.
  cfg["resend"]["maxsize"] = 512;
  write("agent.json", cfg.dump(2));
  EXPECT_EQ(Call(port, "GET", "/api/reload").body, "ok");
  EXPECT_EQ(maxsize(), 512);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->ExitCode(60s), 0) << report();
  EXPECT_NE(Slurp(dir.sub("agent.err")).find("[main] stopping agent ok"), std::string::npos);
}

TEST_F(Operate, StopWithZooKeeperUnreachableIsNotHeldByConnectAttempts) {
  // Both service names come from an ensemble that never answers: their watchers keep trying to
  // connect in the background, each attempt waiting 4 s for a session, one after the other.
  const int port = testsupport::FreeLoopbackPort();
  Json cfg = config(port, "");
  cfg["zk"] = "127.0.0.1:1";
  auto agent = start(write("agent.json", cfg.dump(2)));
  ASSERT_TRUE(started()) << report();
  auto attempts = [&] {
    size_t n = 0;
    const std::string text = logs();
    for (size_t at = text.find("Connect zk Servers"); at != std::string::npos; at = text.find("Connect zk Servers", at + 1))
      ++n;
    return n;
  };
  const size_t before = attempts();
  ASSERT_TRUE(Eventually([&] { return attempts() >= before + 2; }, 30s)) << report();
  agent->Signal(SIGTERM);
  // Waiting out the attempts in turn took 8 s and more (the unit allows 15); a stop ends them.
  EXPECT_EQ(agent->ExitCode(7s), 0) << report();
  EXPECT_NE(Slurp(dir.sub("agent.err")).find("[main] stopping agent ok"), std::string::npos) << report();
}

TEST_F(Operate, SecondStopSignalEndsASlowCleanStopAtOnce) {
  // The transfer service takes every batch and never answers: the clean stop waits for the batch in
  // flight until the call's deadline, a minute away.
  testsupport::Sink sink(dir.path(), "sink", "", "127.0.0.1:0", "hang");
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
  const int port = testsupport::FreeLoopbackPort();
  Json cfg = config(port, "127.0.0.1:" + std::to_string(sink.Port()), 60);
  auto agent = start(write("agent.json", cfg.dump(2)));
  ASSERT_TRUE(started()) << report(&sink);
  ASSERT_TRUE(Eventually([&] { return !testsupport::SinkUploads(sink.Out()).empty(); }, 60s)) << report(&sink);

  agent->Signal(SIGTERM);
  const std::string err = dir.sub("agent.err");
  ASSERT_TRUE(Eventually([&] { return Slurp(err).find("[main] stop begin.Signal: terminated") != std::string::npos; },
                         10s))
      << report(&sink);
  // Still stopping a while later: the stop is held by the delivery.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(agent->Running()) << "the clean stop was not slow; nothing to cut short\n" << report(&sink);
  EXPECT_EQ(Slurp(err).find("[main] stopping agent ok"), std::string::npos);

  agent->Signal(SIGTERM);
  // Ended by the signal itself, long before the delivery's deadline.
  ASSERT_TRUE(Eventually([&] { return !agent->Running(); }, 20s)) << report(&sink);
  EXPECT_TRUE(WIFSIGNALED(agent->Status()) && WTERMSIG(agent->Status()) == SIGTERM) << agent->Status();
  EXPECT_NE(Slurp(err).find("[main] second stop signal, ending at once\n"), std::string::npos) << report(&sink);
  EXPECT_EQ(Slurp(err).find("[main] stopping agent ok"), std::string::npos);
}

TEST_F(Operate, SpoolKeepsWithinItsLimitByDroppingTheOldestFiles) {
  // Every delivery fails, so batches go to the spool, which starts out over its 1 MiB limit.
  testsupport::Sink sink(dir.path(), "sink", "", "127.0.0.1:0", "fail");
  ASSERT_TRUE(sink.Ready()) << Slurp(sink.Err());
  const int port = testsupport::FreeLoopbackPort();
  Json cfg = config(port, "127.0.0.1:" + std::to_string(sink.Port()));
  cfg["resend"]["maxsize"] = 1;

  const fs::path spool = dir.sub("spool");
  fs::create_directories(spool);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::map<std::string, int64_t> seeded;  // name -> lines; 4 x 300 KiB
  for (int64_t age : {400, 300, 200, 100}) {
    const std::string name = std::to_string(now - age);
    std::ofstream f(spool / name);
    int64_t lines = 0, bytes = 0;
    while (bytes < 300 * 1024) {
      std::string line = Json{{"Metric", "seed." + std::to_string(lines)}, {"Endpoint", "127.0.0.2"},
                              {"Value", 1}, {"Timestamp", now - age}, {"MetricType", "gauge"}, {"Frequency", 60}}
                             .dump() + "\n";
      f << line;
      bytes += static_cast<int64_t>(line.size());
      ++lines;
    }
    seeded[name] = lines;
  }
  const std::string oldest = seeded.begin()->first;
  const std::string newest = seeded.rbegin()->first;

  auto agent = start(write("agent.json", cfg.dump(2)));
  ASSERT_TRUE(started()) << report(&sink);

  // The removals the log reports, in order: name and lines.
  static const std::regex kRemoved(R"(\[ERROR\]\[cache\]\[startToStore\] spool directory (\S+) is over its limit of 1 MiB: removed file (\d+) with (\d+) lines)");
  auto removals = [&] {
    std::vector<std::pair<std::string, int64_t>> out;
    const std::string text = logs();
    for (std::sregex_iterator it(text.begin(), text.end(), kRemoved), end; it != end; ++it) {
      EXPECT_EQ((*it)[1].str(), spool.string());
      out.emplace_back((*it)[2].str(), std::stoll((*it)[3].str()));
    }
    return out;
  };
  // A batch is spooled after three failed attempts (pauses of up to 4 and 29 s).
  ASSERT_TRUE(Eventually([&] { return !removals().empty(); }, 180s)) << report(&sink);

  // Oldest first, each with the lines it held; the counter on the statistics page agrees.
  int64_t counted = 0, dropped = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        const int64_t before = StatsCounter(port, "data", "telvar3.fill.point.maxsize.dropped.nums");
        auto r = removals();
        dropped = StatsCounter(port, "data", "telvar3.fill.point.maxsize.dropped.nums");
        counted = 0;
        for (auto& [name, lines] : r) counted += lines;
        return before == dropped && counted == dropped;
      },
      30s))
      << "counter " << dropped << ", logged " << counted;
  auto r = removals();
  EXPECT_EQ(r.front().first, oldest);
  for (size_t i = 0; i < r.size(); ++i) {
    ASSERT_TRUE(seeded.count(r[i].first)) << "removed a file of its own first: " << r[i].first;
    EXPECT_EQ(r[i].second, seeded[r[i].first]) << r[i].first;
    if (i) EXPECT_LT(r[i - 1].first, r[i].first) << "not oldest first";
  }
  // What remains: the newer seeded files and the agent's own, within the limit.
  auto files = testsupport::SpoolFiles(spool);
  std::set<std::string> left;
  int64_t total = 0;
  for (const auto& f : files) {
    left.insert(f.filename().string());
    total += static_cast<int64_t>(fs::file_size(f));
  }
  EXPECT_FALSE(left.count(oldest));
  EXPECT_TRUE(left.count(newest)) << "the newest seeded file went";
  EXPECT_TRUE(std::any_of(left.begin(), left.end(), [&](const std::string& n) { return n > newest; }))
      << "no file of the agent's own";
  EXPECT_LE(total, int64_t{1} << 20);
  std::printf("removed %zu files, %lld samples; %zu files left, %lld bytes\n", r.size(), (long long)dropped,
              left.size(), (long long)total);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->ExitCode(120s), 0) << report(&sink);
}

}  // namespace
