#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/config/complete.h"
#include "agent/config/config.h"
#include "common/file.h"
#include "log/logger.h"

namespace cfg = agent::config;

namespace {

// mkdtemp writes the final name over the X characters, so the template must be a writable array. A
// null result becomes an empty string, since a std::string cannot be built from a null pointer.
std::string makeTempDir() {
  char tmpl[] = "/tmp/cfgtestXXXXXX";
  char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  return d ? d : "";
}

// The temporary stream closes at the end of its statement, so the text is on disk before the path
// is returned. An existing file of that name is overwritten.
std::string writeFile(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A parse error is recorded as a test failure but does not stop the caller, which then goes on
// with the record as it stands.
cfg::GlobalConfig parseOk(const std::string& text) {
  cfg::GlobalConfig c;
  std::string err = cfg::ParseConfig(text, c);
  EXPECT_EQ(err, "") << text;
  return c;
}

}  // namespace

TEST(ParseConfig, ExampleFileLoadsEverySection) {
  auto text = common::ReadFile(std::string(SOURCE_DIR) + "/etc/cfg.json");
  // Stops here if the file cannot be read, because the next line dereferences the result.
  ASSERT_TRUE(text);
  auto c = parseOk(*text);
  EXPECT_EQ(c.Zk, "");  // the one key every site sets itself; see ShippedFileAsksForZk
  EXPECT_TRUE(c.Plugin.present);
  EXPECT_EQ(c.Plugin.Dir, "plugin/");
  EXPECT_EQ(c.Heartbeat.AliveInterval, 60);
  EXPECT_TRUE(c.Transfer.Enabled);
  EXPECT_EQ(c.Transfer.Ns, "/platform/transfer");
  EXPECT_EQ(c.Log.Logsize, 50);
  EXPECT_EQ(c.Log.Logtotalsize, 500);
  EXPECT_EQ(c.Log.Logretention, 604800);
  EXPECT_DOUBLE_EQ(c.Limit.Cpu, 0.5);
  EXPECT_EQ(c.Limit.Memory, 200);
  EXPECT_EQ(c.Collector.IfacePrefix, (std::vector<std::string>{"eth", "en", "bond", "lo"}));
  // `present` tells a section that is in the file from one left out, which the field values alone
  // could not.
  EXPECT_TRUE(c.Collector.DiskStats.DeviceName.present);
  EXPECT_EQ(c.Collector.DiskStats.DeviceName.Blacklist, (std::vector<std::string>{"^loop", "^ram"}));
  EXPECT_EQ(c.Collector.FileSys.MountPoint.Blacklist.size(), 4u);
  EXPECT_TRUE(c.Collector.FileSys.MountDevice.present);
  EXPECT_EQ(c.Http.ListenPort, 1988);
  EXPECT_EQ(c.Http.MaxBody, 8);
  EXPECT_EQ(c.Package.Queuelen, 10000);
  EXPECT_EQ(c.Resender.Datadirgray, "data/spoolgray");
  EXPECT_EQ(c.Resender.Maxsize, 1024);
  EXPECT_EQ(c.Transfer.Token, "");  // not in the file: the default applies at use
}

TEST(ParseConfig, EmptyObjectAndNullLeaveEverySectionAbsent) {
  // Unknown keys are skipped whatever they hold, nested values included.
  for (const char* text : {"{}", "null", " { \"unknown\": [1, {\"x\": true}] } "}) {
    auto c = parseOk(text);
    EXPECT_FALSE(c.Plugin.present || c.Heartbeat.present || c.Transfer.present || c.Interval.present ||
                 c.Log.present || c.Limit.present || c.Collector.present || c.Http.present ||
                 c.Package.present || c.Resender.present)
        << text;
    EXPECT_EQ(c.Ip, "");
    EXPECT_FALSE(c.Transfer.Enabled);
  }
  // A null section counts as absent, but a null inside a section leaves that section present and
  // the field at its zero value.
  auto c = parseOk(R"({"transfer": null, "package": {"size": null}})");
  EXPECT_FALSE(c.Transfer.present);
  EXPECT_TRUE(c.Package.present);
  EXPECT_EQ(c.Package.Size, 0);
}

// Each row pairs a text with a predicate over the parsed record, since the rows look at fields of
// different types. Besides letter case, the rows fix which of several matching keys wins and show
// that out-of-the-ordinary numbers such as -5 or the largest int64 come through unchanged.
TEST(ParseConfig, KeysMatchWithoutLetterCase) {
  struct Case {
    const char* text;
    std::function<bool(const cfg::GlobalConfig&)> check;
  } cases[] = {
      {R"({"TRANSFER": {"ENABLED": true, "Interval": 30}})",
       [](auto& c) { return c.Transfer.present && c.Transfer.Enabled && c.Transfer.Interval == 30; }},
      {R"({"PlUgIn": {"DIR": "/p/"}})", [](auto& c) { return c.Plugin.present && c.Plugin.Dir == "/p/"; }},
      {R"({"collector": {"diskstats": {"devicename": {"whitelist": ["sd"]}}}})",
       [](auto& c) { return c.Collector.DiskStats.DeviceName.WhiteList == std::vector<std::string>{"sd"}; }},
      {R"({"collector": {"diskstats": {"DEVICENAME": {"BlackList": ["^loop"]}}}})",
       [](auto& c) { return c.Collector.DiskStats.DeviceName.Blacklist == std::vector<std::string>{"^loop"}; }},
      {R"({"http": {"LISTEN_PORT": 1988}})", [](auto& c) { return c.Http.ListenPort == 1988; }},
      // The exact key wins over a case-insensitive one, wherever it stands.
      {R"({"package": {"SIZE": 1, "size": 2}})", [](auto& c) { return c.Package.Size == 2; }},
      {R"({"package": {"size": 2, "SIZE": 1}})", [](auto& c) { return c.Package.Size == 2; }},
      // Among case-insensitive ones the last in the file wins.
      {R"({"package": {"Size": 1, "SIZE": 3}})", [](auto& c) { return c.Package.Size == 3; }},
      {R"({"package": {"SIZE": 3, "Size": 1}})", [](auto& c) { return c.Package.Size == 1; }},
      // KELVIN SIGN folds onto k.
      {"{\"transfer\": {\"to\xE2\x84\xAA" "en\": \"abc\"}}", [](auto& c) { return c.Transfer.Token == "abc"; }},
      // Accepted and without effect elsewhere.
      {R"({"limit": {"cpu": 0.5}})", [](auto& c) { return c.Limit.present && c.Limit.Cpu == 0.5; }},
      {R"({"limit": {"cpu": 2, "memory": -5}})", [](auto& c) { return c.Limit.Cpu == 2 && c.Limit.Memory == -5; }},
      {R"({"log": {"logsize": 9223372036854775807}})",
       [](auto& c) { return c.Log.Logsize == INT64_MAX; }},
      {R"({"interval": {"cpu": -1, "diskio": 0}})", [](auto& c) { return c.Interval.Cpu == -1; }},
  };
  for (auto& tc : cases) {
    auto c = parseOk(tc.text);
    EXPECT_TRUE(tc.check(c)) << tc.text;
  }
}

// The messages follow the wording of Go's encoding/json. They name the key as the record spells
// it, so "PACKAGE" and "Size" are reported as package.size. The number itself is quoted when the
// target is an integer that cannot hold it, as with 1.5 or with 3000000000 for an int32, whose
// largest value is 2147483647. For a bool or string target only the word "number" appears.
TEST(ParseConfig, WrongTypesRejectTheWholeFile) {
  struct Case {
    const char* text;
    const char* err;
  } cases[] = {
      {R"({"package": {"size": "100"}})",
       "json: cannot unmarshal string into Go struct field PackageConfig.package.size of type int"},
      {R"({"PACKAGE": {"Size": 1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field PackageConfig.package.size of type int"},
      {R"({"package": {"queuelen": 9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "PackageConfig.package.queuelen of type int"},
      {R"({"transfer": {"enabled": 1}})",
       "json: cannot unmarshal number into Go struct field TransferConfig.transfer.enabled of type bool"},
      {R"({"http": {"enabled": "true"}})",
       "json: cannot unmarshal string into Go struct field HttpConfig.http.enabled of type bool"},
      {R"({"ip": 5})", "json: cannot unmarshal number into Go struct field GlobalConfig.ip of type string"},
      {R"({"zk": ["a"]})", "json: cannot unmarshal array into Go struct field GlobalConfig.zk of type string"},
      {R"({"log": {"logsize": "50"}})",
       "json: cannot unmarshal string into Go struct field LogConfig.log.logsize of type int64"},
      {R"({"limit": {"memory": 3000000000}})",
       "json: cannot unmarshal number 3000000000 into Go struct field LimitConfig.limit.memory of type int32"},
      {R"({"limit": {"cpu": "0.5"}})",
       "json: cannot unmarshal string into Go struct field LimitConfig.limit.cpu of type float64"},
      {R"({"collector": {"ifaceprefix": "eth"}})",
       "json: cannot unmarshal string into Go struct field CollectorConfig.collector.ifaceprefix of type []string"},
      {R"({"collector": {"diskstats": {"deviceName": {"whitelist": ["a", 1]}}}})",
       "json: cannot unmarshal number into Go struct field "
       "BlackWhiteList.collector.diskstats.deviceName.whitelist of type string"},
      {R"({"collector": {"filesys": {"mountPoint": []}}})",
       "json: cannot unmarshal array into Go struct field FileSysConfig.collector.filesys.mountPoint "
       "of type config.BlackWhiteList"},
      {R"({"package": 5})",
       "json: cannot unmarshal number into Go struct field GlobalConfig.package of type config.PackageConfig"},
      {R"([])", "json: cannot unmarshal array into Go value of type config.GlobalConfig"},
      {R"("text")", "json: cannot unmarshal string into Go value of type config.GlobalConfig"},
      // The first error is reported even when later fields are wrong too.
      {R"({"ip": 1, "zk": 2})", "json: cannot unmarshal number into Go struct field GlobalConfig.ip of type string"},
      // Syntax errors come before type errors.
      {R"({"ip": 1, "zk": )", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
      {R"({"ip": "a",})", "invalid character '}' looking for beginning of object key string"},
      {"{} {}", "invalid character '{' after top-level value"},
  };
  for (auto& tc : cases) {
    cfg::GlobalConfig c;
    // A marker that shows whether a failed parse wrote to the caller's record, even when an
    // earlier part of the text was valid.
    c.Ip = "kept";
    EXPECT_EQ(cfg::ParseConfig(tc.text, c), tc.err) << tc.text;
    EXPECT_EQ(c.Ip, "kept") << "a failed parse leaves the record alone: " << tc.text;
  }
}

// The default stands in only for a missing or null key. An explicit 0 or -1 is kept, so code that
// reads Maxsize has to cope with both.
TEST(ParseConfig, SpoolSizeLimitDefaultsTo1024WhenAbsent) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"{}", 1024},
      {R"({"resend": {"enabled": true}})", 1024},
      {R"({"resend": {"maxsize": null}})", 1024},
      {R"({"resend": {"maxsize": 0}})", 0},
      {R"({"resend": {"MaxSize": 16}})", 16},
      {R"({"resend": {"maxsize": -1}})", -1},
  };
  for (auto& tc : cases) EXPECT_EQ(parseOk(tc.text).Resender.Maxsize, tc.want) << tc.text;
  // A value of the wrong type is an error and does not fall back to 1024.
  cfg::GlobalConfig c;
  EXPECT_EQ(cfg::ParseConfig(R"({"resend": {"maxsize": 1.5}})", c),
            "json: cannot unmarshal number 1.5 into Go struct field ResenderConfig.resend.maxsize of type int");
  EXPECT_EQ(cfg::ParseConfig(R"({"resend": {"maxsize": "1024"}})", c),
            "json: cannot unmarshal string into Go struct field ResenderConfig.resend.maxsize of type int");
}

// A raw byte 0xFF and an escaped surrogate without its partner each turn into U+FFFD, whose UTF-8
// bytes are EF BF BD, and the text around them is kept. The literals are split before the letter b
// because it would otherwise be read as another hex digit of the escape.
TEST(ParseConfig, InvalidUtf8InTextsReadsAsReplacementCharacter) {
  auto c = parseOk("{\"ip\": \"a\xff" "b\", \"zk\": \"\\ud800x\"}");
  EXPECT_EQ(c.Ip, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(c.Zk, "\xEF\xBF\xBDx");
}

// Gives each test its own directory and removes it with everything in it afterwards. The path
// remembered by the last load can therefore name a file that is gone by the next test.
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

// One row for each stage at which a load can fail: no path given, no such file, a path that exists
// but cannot be read as a file, and text that does not parse. The directory row gets past the
// existence check and fails at the read.
TEST_F(LoadConfigTest, MessagesOfEachFailure) {
  std::string bad = writeFile(dir_, "bad.json", R"({"package": {"size": "100"}})");
  std::string missing = dir_ + "/missing.json";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"", "[ERROR][config][LoadConfig] use -c to specify configuration file"},
      {missing, "[ERROR][config][LoadConfig] config file: " + missing +
                    " is not existent. maybe you need `mv cfg.example.json cfg.json`"},
      {dir_, "[ERROR][config][LoadConfig] read config file: " + dir_ + " fail: read " + dir_ +
                 ": is a directory"},
      {bad, "[ERROR][config][LoadConfig] parse config file: " + bad +
                " fail: json: cannot unmarshal string into Go struct field PackageConfig.package.size of type int"},
  };
  for (auto& tc : cases) {
    // The check of -t gives the same answer as a load.
    EXPECT_EQ(cfg::CheckConfig(tc.path), tc.want) << tc.path;
    // Loading with messages switched on must still return the error text rather than end the
    // process, which is what LoadConfig does.
    EXPECT_EQ(cfg::TryLoadConfig(tc.path, true), tc.want) << tc.path;
  }
}

TEST_F(LoadConfigTest, CheckChangesNothing) {
  std::string current = writeFile(dir_, "current.json", R"({"ip": "10.0.0.1"})");
  // Puts a known record and path in place, so that the checks below have something they could
  // wrongly replace.
  ASSERT_EQ(cfg::TryLoadConfig(current, false), "");
  auto before = cfg::Config();
  std::string other = writeFile(dir_, "other.json", R"({"ip": "10.0.0.2", "unknown": {"x": 1}})");
  // Even a successful check prints nothing, whereas a load with messages on reports the file it
  // read.
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfg::CheckConfig(other), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(cfg::CheckConfig(writeFile(dir_, "bad.json", R"({"ip": 7})")), "");
  // Neither the accepted file nor the rejected one may have changed the current record or the
  // remembered path.
  EXPECT_EQ(cfg::Config(), before);
  EXPECT_EQ(cfg::ConfigFile(), current);
}

// Walks through a good load, a failed one and a quiet one in that order, each step relying on the
// state left by the step before.
TEST_F(LoadConfigTest, FailureKeepsTheCurrentRecordAndSuccessSwapsIt) {
  std::string good = writeFile(dir_, "good.json", R"({"ip": "10.0.0.1", "transfer": {"token": "t0k"}})");
  std::string bad = writeFile(dir_, "bad.json", R"({"ip": 7})");

  // Googletest allows one capture of stderr at a time, so each must be ended by GetCapturedStderr
  // before the next begins.
  testing::internal::CaptureStderr();
  ASSERT_EQ(cfg::TryLoadConfig(good, true), "");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[INFO][config][LoadConfig] read config file: " + good + " success"), std::string::npos) << out;
  EXPECT_EQ(cfg::ConfigFile(), good);
  // Held across the failed load below, to compare with what Config returns after it.
  auto before = cfg::Config();
  EXPECT_EQ(before->Ip, "10.0.0.1");
  EXPECT_EQ(cfg::TransferToken(), "t0k");

  EXPECT_NE(cfg::TryLoadConfig(bad, true), "");
  EXPECT_EQ(cfg::Config(), before);
  EXPECT_EQ(cfg::ConfigFile(), bad);  // remembered once the file exists, before it is read

  testing::internal::CaptureStderr();
  // With false as the second argument the load prints nothing, not even the warnings for the
  // defaults that "{}" brings in. The file has no token either, so the default one shows that the
  // earlier record with "t0k" was replaced.
  ASSERT_EQ(cfg::TryLoadConfig(writeFile(dir_, "quiet.json", "{}"), false), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(cfg::TransferToken(), cfg::kDefaultTransferToken);
}

TEST_F(LoadConfigTest, LoadConfigEndsTheProcessWithStatusOne) {
  std::string bad = writeFile(dir_, "bad.json", "{");
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
  // last argument is a regular expression searched for in what the child wrote to stderr.
  EXPECT_EXIT(cfg::LoadConfig(bad, true), testing::ExitedWithCode(1),
              "parse config file: .*bad.json fail: unexpected end of JSON input");
  EXPECT_EXIT(cfg::LoadConfig("", true), testing::ExitedWithCode(1), "use -c to specify configuration file");
}

TEST(ParseConfig, MaxBodyIsMebibytesWithEightBelowOne) {
  struct Case {
    const char* text;
    uint64_t bytes;
  } cases[] = {
      {R"({})", 8u << 20},
      {R"({"http": {"max_body": 0}})", 8u << 20},
      {R"({"http": {"max_body": -3}})", 8u << 20},
      {R"({"http": {"MAX_BODY": 1}})", 1u << 20},
      {R"({"http": {"max_body": 64}})", 64u << 20},
      {R"({"http": {"max_body": 9223372036854775807}})", UINT64_MAX},
  };
  for (const auto& tc : cases) EXPECT_EQ(cfg::MaxBodyBytes(parseOk(tc.text)), tc.bytes) << tc.text;
  // The budget for bodies in flight reads the same way, with 32 below 1.
  const Case budgets[] = {
      {R"({})", 32u << 20},
      {R"({"http": {"body_budget": 0}})", 32u << 20},
      {R"({"http": {"body_budget": 4}})", 4u << 20},
  };
  for (const auto& tc : budgets) EXPECT_EQ(cfg::BodyBudgetBytes(parseOk(tc.text)), tc.bytes) << tc.text;
  // So does the pooled transfer connections' maximum age, in seconds, with 300 below 1.
  const Case ages[] = {
      {R"({})", 300},
      {R"({"transfer": {"conn_max_age": 0}})", 300},
      {R"({"transfer": {"conn_max_age": -5}})", 300},
      {R"({"transfer": {"conn_max_age": 20}})", 20},
  };
  for (const auto& tc : ages) EXPECT_EQ(cfg::ConnMaxAgeSeconds(parseOk(tc.text)), (int64_t)tc.bytes) << tc.text;
  cfg::GlobalConfig c;
  EXPECT_EQ(cfg::ParseConfig(R"({"http": {"max_body": 1.0}})", c),
            "json: cannot unmarshal number 1 into Go struct field HttpConfig.http.max_body of type int");
}

TEST(HasDottedQuad, MatchesAnywhereInTheText) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"127.0.0.1", true}, {"10.0.0.300", true}, {"host-1.2.3.4x", true}, {"999.999.999.999", true},
               {"localhost", false}, {"", false}, {"1.2.3", false}, {"1.2.3.", false}, {"1..2.3.4", false}};
  for (auto& c : cases) EXPECT_EQ(cfg::HasDottedQuad(c.text), c.want) << c.text;
}

// The last two parts of argv0 are dropped as text, the rest is taken relative to the working
// directory, and etc/cfg.json is added. "../bin/agent" in /opt/x/y leaves "..", which is /opt/x. A
// bare "agent" has no directory to drop, so the working directory itself is used and not its
// parent. An absolute argv0 ignores the working directory, and an empty one gives a relative path.
TEST(DefaultConfigPath, ParentOfTheProgramDirectory) {
  struct Case {
    const char* argv0;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"/opt/x/bin/agent", "/somewhere", "/opt/x/etc/cfg.json"},
      {"agent", "/opt/x/bin", "/opt/x/bin/etc/cfg.json"},
      {"./agent", "/opt/x/bin", "/opt/x/bin/etc/cfg.json"},
      {"bin/agent", "/opt/x", "/opt/x/etc/cfg.json"},
      {"../bin/agent", "/opt/x/y", "/opt/x/etc/cfg.json"},
      {"/opt//x/./bin/agent", "/", "/opt/x/etc/cfg.json"},
      {"agent", "", "etc/cfg.json"},
  };
  for (auto& c : cases) EXPECT_EQ(cfg::DefaultConfigPath(c.argv0, c.cwd), c.want) << c.argv0 << " in " << c.cwd;
}

// The file as shipped cannot know the site's ZooKeeper servers: the check of the unit's start
// refuses it with one line saying what to set, and the same file with `zk` set loads as it is.
TEST_F(LoadConfigTest, ShippedFileAsksForZk) {
  const std::string shipped = std::string(SOURCE_DIR) + "/etc/cfg.json";
  // Used for both checks below; the accepted one must leave it empty.
  std::vector<std::string> warnings;
  std::string err = cfg::CheckConfig(shipped, &warnings);
  EXPECT_EQ(err, "[ERROR][config][LoadConfig] config file: " + shipped +
                     ": zk is not set: set zk to the ZooKeeper servers (host:port,...) or transfer.addr to the "
                     "transfer service (host:port)");
  EXPECT_EQ(err.find('\n'), std::string::npos);

  auto text = common::ReadFile(shipped);
  ASSERT_TRUE(text);
  std::string edited = *text;
  // The 8 is the length of the text being replaced, from the quote before zk to the closing quote
  // of the empty value. The search needs the shipped file to spell it exactly so, with one space
  // after the colon. If it is not found, replace throws std::out_of_range.
  edited.replace(edited.find(R"("zk": "")"), 8, R"("zk": "10.0.0.9:2181")");
  EXPECT_EQ(cfg::CheckConfig(writeFile(dir_, "site.json", edited), &warnings), "");
  EXPECT_EQ(warnings, std::vector<std::string>{}) << "the shipped values need no default";
}

// Keys whose absence would leave the agent delivering nothing (or losing its logs) get the shipped
// value, with one WARN line each, at load and in the check; the record holds what is used.
TEST_F(LoadConfigTest, DefaultsStandInForKeysThatWouldDeliverNothing) {
  // Every key set: no warning, nothing changed.
  const std::string full = R"({"zk": "z:1", "transfer": {"enabled": true, "ns": "/t", "timeout": 7},
    "heartbeat": {"timeout": 8}, "package": {"size": 9, "frequency": 3, "queuelen": 11},
    "resend": {"splittime": 12, "retentiontime": 13, "datadir": "d", "datadirgray": "g"},
    "log": {"logdir": "l", "logprefix": "p_", "logtotalsize": 14}})";
  // The base file's numbers and names all differ from the defaults, so a value that comes from a
  // default can be told from one that was set. Each row breaks a single key. `want` carries the
  // unit because the same text is compared both with the end of the warning and with what `field`
  // makes of the loaded record.
  struct Case {
    const char* key;   // the key, as the warning names it
    const char* json;  // a file with that key absent or below 1
    std::string want;  // the value used, as the warning gives it
    std::function<std::string(const cfg::GlobalConfig&)> field;
  } cases[] = {
      {"transfer.timeout", R"({"transfer": {"timeout": 0}})", "5 s",
       [](auto& c) { return std::to_string(c.Transfer.Timeout) + " s"; }},
      {"heartbeat.timeout", R"({"heartbeat": {"timeout": -3}})", "5 s",
       [](auto& c) { return std::to_string(c.Heartbeat.Timeout) + " s"; }},
      {"package.queuelen", R"({"package": {"queuelen": 0}})", "10000",
       [](auto& c) { return std::to_string(c.Package.Queuelen); }},
      {"package.size", R"({"package": {"size": -1}})", "500", [](auto& c) { return std::to_string(c.Package.Size); }},
      {"package.frequency", R"({"package": {"frequency": 0}})", "60 s",
       [](auto& c) { return std::to_string(c.Package.Frequency) + " s"; }},
      {"resend.splittime", R"({"resend": {"splittime": 0}})", "300 s",
       [](auto& c) { return std::to_string(c.Resender.Splittime) + " s"; }},
      {"resend.retentiontime", R"({"resend": {"retentiontime": 0}})", "86400 s",
       [](auto& c) { return std::to_string(c.Resender.Retentiontime) + " s"; }},
      {"resend.datadir", R"({"resend": {"datadir": ""}})", "data/spool", [](auto& c) { return c.Resender.Datadir; }},
      {"resend.datadirgray", R"({"resend": {"datadirgray": ""}})", "data/spoolgray",
       [](auto& c) { return c.Resender.Datadirgray; }},
      {"log.logdir", R"({"log": {"logdir": ""}})", "log", [](auto& c) { return c.Log.Logdir; }},
      {"log.logprefix", R"({"log": {"logprefix": ""}})", "brenfold_", [](auto& c) { return c.Log.Logprefix; }},
      {"log.logtotalsize", R"({"log": {"logtotalsize": 0}})", "500 MiB",
       [](auto& c) { return std::to_string(c.Log.Logtotalsize) + " MiB"; }},
  };
  std::vector<std::string> warnings;
  ASSERT_EQ(cfg::CheckConfig(writeFile(dir_, "full.json", full), &warnings), "");
  EXPECT_EQ(warnings, std::vector<std::string>{});

  for (auto& tc : cases) {
    // The full file with this one key overridden by the case's value.
    auto doc = nlohmann::json::parse(full);
    // A merge patch goes down into nested objects and changes only the keys it names. For
    // package.size the patch sets size to -1 and leaves frequency at 3 and queuelen at 11, so
    // exactly one default is due.
    doc.merge_patch(nlohmann::json::parse(tc.json));
    std::string path = writeFile(dir_, std::string(tc.key) + ".json", doc.dump());
    const std::string line = std::string("[WARN][config][LoadConfig] ") + tc.key + " is not set: using " + tc.want;

    ASSERT_EQ(cfg::CheckConfig(path, &warnings), "") << tc.key;
    // The vector is the same one for every row and must hold a single line each time, so
    // CheckConfig has to replace its contents and not add to them.
    EXPECT_EQ(warnings, std::vector<std::string>{line}) << tc.key;

    testing::internal::CaptureStderr();
    ASSERT_EQ(cfg::TryLoadConfig(path, true), "") << tc.key;
    std::string err = testing::internal::GetCapturedStderr();
    // A search and not a comparison, since the load also reports success on stderr.
    EXPECT_NE(err.find(line), std::string::npos) << err;
    // The record itself must hold the default, so code that reads it later needs no fallback of
    // its own.
    EXPECT_EQ(tc.field(*cfg::Config()), tc.want) << tc.key;
    // LoadWarnings covers the latest load only; lines from earlier rows must be gone.
    EXPECT_EQ(cfg::LoadWarnings(), std::vector<std::string>{line});
  }

  // An empty file still loads (every key defaulted, transfer off); upload mode's quiet load prints none.
  ASSERT_EQ(cfg::CheckConfig(writeFile(dir_, "empty.json", "{}"), &warnings), "");
  // Ties the table to the code: with every key missing there is one warning per row. A new default
  // that warns needs a new row here, or this count fails.
  EXPECT_EQ(warnings.size(), std::size(cases));
}

// A collecting agent with no way to its transfer service would spool every sample for ever: the
// file is refused with the key to set. Without collection, or with a fixed address, it loads.
TEST_F(LoadConfigTest, RefusesAFileWithoutAWayToTheTransferService) {
  // Zk and ns are demanded only when transfer is enabled and has no fixed addr. Zk is asked for
  // first, and ns once zk is set. With an addr neither is needed, and with transfer disabled or
  // left out nothing is.
  struct Case {
    const char* json;
    const char* refusal;  // "" when the file loads
  } cases[] = {
      {R"({"transfer": {"enabled": true, "ns": "/t"}})", "zk is not set: set zk"},
      {R"({"zk": "z:1", "transfer": {"enabled": true}})", "transfer.ns is not set: set transfer.ns"},
      {R"({"zk": "z:1", "transfer": {"enabled": true, "ns": "/t"}})", ""},
      {R"({"transfer": {"enabled": true, "addr": "127.0.0.1:9"}})", ""},
      {R"({"transfer": {"enabled": false}})", ""},
      {"{}", ""},
  };
  for (auto& tc : cases) {
    // The same file is overwritten for every row, so each check reads only its own text.
    std::string path = writeFile(dir_, "case.json", tc.json);
    std::string err = cfg::CheckConfig(path);
    if (*tc.refusal == 0) {
      EXPECT_EQ(err, "") << tc.json;
      continue;
    }
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. The rest of the message, which explains how to set the key, is left open.
    EXPECT_EQ(err.rfind("[ERROR][config][LoadConfig] config file: " + path + ": " + tc.refusal, 0), 0u)
        << tc.json << " -> " << err;
    // A reload with it keeps the running record.
    auto before = cfg::Config();
    // The reload must give the same refusal as the check, and the record in use before it must
    // still be the current one.
    EXPECT_EQ(cfg::TryLoadConfig(path, false), err);
    EXPECT_EQ(cfg::Config(), before);
  }
}

// Follows a warning from the load, which keeps it, through LogLoadWarnings into a log file. The
// logger is started only after the load, which is why the lines have to be kept and written later.
TEST_F(LoadConfigTest, DefaultWarningsReachTheLogWithOneLevel) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(cfg::TryLoadConfig(writeFile(dir_, "sparse.json", R"({"package": {"size": 0}})"), true), "");
  // Ends the capture and drops the text; the load's own printing is covered by other tests.
  testing::internal::GetCapturedStderr();
  const std::string logDir = dir_ + "/log";
  logging::InitLogger(logDir, "warn_", ".log", 10, "INFO");
  cfg::LogLoadWarnings();
  // Flushed before the files are read, so that the lines just logged are there to be found.
  logging::Flush();
  std::string text;
  // Reads whatever files the logger made in the directory, so the test does not depend on their
  // full names.
  for (const auto& e : std::filesystem::directory_iterator(logDir)) text += common::ReadFile(e.path()).value_or("");
  // Stopped before the fixture removes the directory that holds the log files.
  logging::Stop();
  EXPECT_NE(text.find("] [WARN][config][LoadConfig] package.size is not set: using 500\n"), std::string::npos) << text;
  // The kept line already starts with [WARN], so the level must not be put in front of it a second
  // time.
  EXPECT_EQ(text.find("[WARN][WARN]"), std::string::npos) << text;
}
