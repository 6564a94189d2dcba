/*
 * Checks command-line parsing through one helper that builds a fresh FlagSet with two text and two
 * boolean options, parses an argument list and copies the outcome into a Parsed. The tables then
 * compare the option values and leftover arguments, or the result code and the first line printed.
 * No option state carries over from one case to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/flags.h"

using common::FlagSet;

namespace {

struct Parsed {
  FlagSet::Result result;
  std::string c, d;
  bool v = false, u = false;
  std::string out;
  std::vector<std::string> rest;
};

Parsed parse(const std::vector<std::string>& args) {
  FlagSet f("agent");
  std::string* c = f.String("c", "/opt/x/etc/cfg.json", "configuration file, json format");
  bool* v = f.Bool("v", false, "show version");
  bool* u = f.Bool("u", false, "upload data");
  std::string* d = f.String("d", "", "post data");
  Parsed p;
  p.result = f.Parse(args, p.out);
  // The values are copied while f is still alive, so the caller holds no pointer obtained from it.
  p.c = *c;
  p.d = *d;
  p.v = *v;
  p.u = *u;
  p.rest = f.Args();
  return p;
}

}  // namespace

// Parsing stops at the first argument that is not an option: "extra" and "-" stay in the rest with
// all that follows, while "--" ends the options and is itself dropped. A boolean takes a value
// only after "=", which is why "extra" does not become the value of -v.
TEST(FlagSet, AcceptedForms) {
  using R = FlagSet::Result;
  struct Case {
    std::vector<std::string> args;
    std::string c;
    bool v, u;
    std::string d;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "/opt/x/etc/cfg.json", false, false, "", {}},
      {{"-v"}, "/opt/x/etc/cfg.json", true, false, "", {}},
      {{"--v", "-u"}, "/opt/x/etc/cfg.json", true, true, "", {}},
      {{"-c", "a.json"}, "a.json", false, false, "", {}},
      {{"-c=a.json"}, "a.json", false, false, "", {}},
      {{"--c=a=b.json"}, "a=b.json", false, false, "", {}},
      {{"-c", "-v"}, "-v", false, false, "", {}},  // a text option takes the next argument as it is
      {{"-c="}, "", false, false, "", {}},
      {{"-c", "1", "-c", "2"}, "2", false, false, "", {}},
      {{"-v=false", "-u=1"}, "/opt/x/etc/cfg.json", false, true, "", {}},
      {{"-u", "-d", "{\"a\":1}"}, "/opt/x/etc/cfg.json", false, true, "{\"a\":1}", {}},
      {{"-v", "extra", "-u"}, "/opt/x/etc/cfg.json", true, false, "", {"extra", "-u"}},
      {{"--", "-v"}, "/opt/x/etc/cfg.json", false, false, "", {"-v"}},
      {{"-", "-v"}, "/opt/x/etc/cfg.json", false, false, "", {"-", "-v"}},
  };
  for (auto& tc : cases) {
    auto p = parse(tc.args);
    std::string args = testing::PrintToString(tc.args);
    ASSERT_EQ(p.result, R::kOk) << args << p.out;
    EXPECT_EQ(p.c, tc.c) << args;
    EXPECT_EQ(p.v, tc.v) << args;
    EXPECT_EQ(p.u, tc.u) << args;
    EXPECT_EQ(p.d, tc.d) << args;
    EXPECT_EQ(p.rest, tc.rest) << args;
  }
}

// Names are reported with one dash even when two were typed, so "--config=a" gives "-config". Help
// has a result of its own, and its output starts directly with the usage, where an error puts its
// reason first.
TEST(FlagSet, ErrorsPrintTheReasonAndTheUsage) {
  using R = FlagSet::Result;
  struct Case {
    std::vector<std::string> args;
    R result;
    std::string firstLine;
  } cases[] = {
      {{"-x"}, R::kError, "flag provided but not defined: -x"},
      {{"--config=a"}, R::kError, "flag provided but not defined: -config"},
      {{"-c"}, R::kError, "flag needs an argument: -c"},
      {{"-v=maybe"}, R::kError, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, R::kError, "bad flag syntax: ---v"},
      {{"-=v"}, R::kError, "bad flag syntax: -=v"},
      {{"-h"}, R::kHelp, "Usage of agent:"},
      {{"--help"}, R::kHelp, "Usage of agent:"},
  };
  for (auto& tc : cases) {
    auto p = parse(tc.args);
    std::string args = testing::PrintToString(tc.args);
    EXPECT_EQ(p.result, tc.result) << args;
    EXPECT_EQ(p.out.substr(0, p.out.find('\n')), tc.firstLine) << args;
    EXPECT_NE(p.out.find("Usage of agent:\n"), std::string::npos) << args;
  }
}

// The options come out sorted by name, c d u v, although they are registered as c v u d. Only c
// shows a default, as the others start out empty or false.
TEST(FlagSet, UsageText) {
  auto p = parse({"-h"});
  EXPECT_EQ(p.out,
            "Usage of agent:\n"
            "  -c string\n"
            "    \tconfiguration file, json format (default \"/opt/x/etc/cfg.json\")\n"
            "  -d string\n"
            "    \tpost data\n"
            "  -u\tupload data\n"
            "  -v\tshow version\n");
}
