/*
 * Checks rt::FlagSet through its public calls: which argument forms it takes, where parsing stops,
 * what ends up in the bound variables, and the exact text printed for errors and help. The table
 * tests build a fresh Fixture for each case, whose constructor binds flags to its own fields and
 * sends the set's output to a string; they then call ParseArgs and compare fields, leftover
 * arguments and output. Parse ends the process on errors and help, so the death tests run it in a
 * child process and look at the exit code.
 */
#include "runtime/flag.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace rt {
namespace {

// A flag set with one flag of each kind, writing its output to a string.
struct Fixture {
  // The flags are bound to the addresses of the fields below and the output callback holds this,
  // so a Fixture has to stay where it was built. FlagSet's deleted copy constructor keeps it from
  // being copied or moved.
  FlagSet fs{"prog"};
  std::string out;
  bool verbose = false;
  std::string listen;
  // The definers overwrite these starting values: n is 3 and ratio 0.5 once the constructor is
  // done.
  int n = 0;
  int64_t big = 0;
  double ratio = 0;
  absl::Duration timeout;
  std::vector<std::string> tags;
  Fixture() {
    fs.SetOutput([this](const std::string& s) { out += s; });
    fs.Bool(&verbose, "v", false, "verbose");
    // The back-quoted word stands in for the type name, so the help text shows "-listen addr"
    // instead of a string type.
    fs.String(&listen, "listen", ":80", "address to `addr` listen on");
    fs.Int(&n, "n", 3, "count");
    fs.Int64(&big, "big", 0, "a big number");
    fs.Float(&ratio, "ratio", 0.5, "ratio");
    fs.Duration(&timeout, "timeout", absl::Seconds(30), "time limit");
    fs.StringList(&tags, "tag", "tags, repeatable");
  }
};

TEST(FlagTest, ParsesForms) {
  Fixture f;
  // Mixes one and two dashes with values given after "=" and as the next argument. 0x10 must be
  // read as 16, and 1m30s as 90 seconds.
  ASSERT_TRUE(f.fs.ParseArgs({"-v", "--listen=:8080", "-n", "7", "--big", "0x10", "-ratio=1.25",
                              "-timeout", "1m30s", "-tag", "a", "--tag=b", "rest", "-n", "9"})
                  .ok());
  EXPECT_TRUE(f.verbose);
  EXPECT_EQ(f.listen, ":8080");
  EXPECT_EQ(f.n, 7);  // parsing stopped at "rest"
  EXPECT_EQ(f.big, 16);
  EXPECT_EQ(f.ratio, 1.25);
  EXPECT_EQ(f.timeout, absl::Seconds(90));
  EXPECT_THAT(f.tags, testing::ElementsAre("a", "b"));
  EXPECT_THAT(f.fs.Args(), testing::ElementsAre("rest", "-n", "9"));
  EXPECT_EQ(f.fs.NArg(), 3u);
  EXPECT_EQ(f.fs.Arg(0), "rest");
  EXPECT_EQ(f.fs.Arg(5), "");
  EXPECT_TRUE(f.fs.IsSet("listen"));
  EXPECT_TRUE(f.fs.IsSet("v"));
  EXPECT_TRUE(f.fs.IsSet("timeout"));
  // A successful parse prints nothing.
  EXPECT_TRUE(f.out.empty());
}

TEST(FlagTest, DefaultsAndStops) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    bool verbose;
    // 3 is the default of n, so it marks the cases where no -n was parsed.
    int n;
  } cases[] = {
      {{}, {}, false, 3},
      {{"--", "-v"}, {"-v"}, false, 3},
      {{"-v", "--", "-n", "1"}, {"-n", "1"}, true, 3},
      {{"-", "-v"}, {"-", "-v"}, false, 3},  // a lone dash is an argument
      {{"-v=false", "-n=-2"}, {}, false, -2},
      {{"-v", "false"}, {"false"}, true, 3},  // booleans never take the next argument
      {{"-n", "010"}, {}, false, 8},          // octal
      {{"-n=0b101", "x"}, {"x"}, false, 5},
  };
  for (const Case& c : cases) {
    // A new set for each case, so that values stored by an earlier case cannot satisfy a later
    // one.
    Fixture f;
    ASSERT_TRUE(f.fs.ParseArgs(c.args).ok()) << testing::PrintToString(c.args) << f.out;
    EXPECT_EQ(f.fs.Args(), c.rest) << testing::PrintToString(c.args);
    EXPECT_EQ(f.verbose, c.verbose) << testing::PrintToString(c.args);
    EXPECT_EQ(f.n, c.n) << testing::PrintToString(c.args);
    // No case names -listen or -timeout, so both must still hold their defaults.
    EXPECT_EQ(f.listen, ":80");
    EXPECT_EQ(f.timeout, absl::Seconds(30));
  }
}

TEST(FlagTest, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range"},
      {{"-timeout", "30"}, "invalid value \"30\" for flag -timeout: parse error"},
      {{"-timeout=1x"}, "invalid value \"1x\" for flag -timeout: parse error"},
      {{"-ratio", "half"}, "invalid value \"half\" for flag -ratio: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The wanted messages show the flag with one dash however it was typed: --nope=1 is reported
    // as -nope. 99999999999 is a well-formed number too large for a 32-bit int, hence the range
    // error and not a parse error.
    absl::Status s = f.fs.ParseArgs(c.args);
    EXPECT_EQ(s.message(), c.want);
    EXPECT_TRUE(absl::IsInvalidArgument(s));
    // The extra 1 takes in the newline, so the message must be the whole first line of the output.
    EXPECT_EQ(f.out.substr(0, c.want.size() + 1), c.want + "\n");
    EXPECT_NE(f.out.find("Usage of prog:\n"), std::string::npos) << f.out;
  }
}

TEST(FlagTest, HelpAndUsageText) {
  for (const char* h : {"-h", "-help", "--help"}) {
    Fixture f;
    absl::Status s = f.fs.ParseArgs({h});
    EXPECT_TRUE(absl::IsCancelled(s));
    EXPECT_EQ(s.message(), "flag: help requested");
    // Flags are listed by name, not in the order of definition. The defaults 0 for big and false
    // for v are left out, while the string default is quoted.
    EXPECT_EQ(f.out,
              "Usage of prog:\n"
              "  -big int\n"
              "    \ta big number\n"
              "  -listen addr\n"
              "    \taddress to addr listen on (default \":80\")\n"
              "  -n int\n"
              "    \tcount (default 3)\n"
              "  -ratio float\n"
              "    \tratio (default 0.5)\n"
              "  -tag value\n"
              "    \ttags, repeatable\n"
              "  -timeout duration\n"
              "    \ttime limit (default 30s)\n"
              "  -v\tverbose\n");
  }
  // A program's own "h" flag wins over the help request.
  FlagSet fs("p");
  bool h = false;
  fs.Bool(&h, "h", false, "host mode");
  EXPECT_TRUE(fs.ParseArgs({"-h"}).ok());
  EXPECT_TRUE(h);
  // A custom usage printer replaces the default one.
  Fixture f;
  bool called = false;
  f.fs.SetUsage([&] { called = true; });
  // The flag bad is not defined, so parsing fails and asks for the usage. The status is dropped
  // because only the callback matters here.
  f.fs.ParseArgs({"-bad"}).IgnoreError();
  EXPECT_TRUE(called);
}

TEST(FlagTest, FuncFlags) {
  FlagSet fs("p");
  std::string out;
  fs.SetOutput([&](const std::string& s) { out += s; });
  std::vector<std::string> seen;
  fs.Func("mode", "mode: a or b", [&](const std::string& v) -> absl::Status {
    if (v != "a" && v != "b") return absl::InvalidArgumentError("want a or b");
    seen.push_back(v);
    return absl::OkStatus();
  });
  int toggles = 0;
  // With is_bool set, both "-t" and "-t=true" reach the callback, which makes two toggles.
  fs.Func("t", "toggle", [&](const std::string&) { toggles++; return absl::OkStatus(); }, true);
  ASSERT_TRUE(fs.ParseArgs({"-mode", "a", "-t", "-t=true", "-mode=b"}).ok());
  EXPECT_THAT(seen, testing::ElementsAre("a", "b"));
  EXPECT_EQ(toggles, 2);
  // The callback's own message follows the common prefix, in the place where built-in flags say
  // "parse error".
  EXPECT_EQ(fs.ParseArgs({"-mode=c"}).message(), "invalid value \"c\" for flag -mode: want a or b");
}

// Parse exits 2 on a bad flag and 0 on a help request.
TEST(FlagDeathTest, ParseExits) {
  // Never returns: either Parse exits, or the last line does. args is taken by value so that the
  // char pointers in argv stay valid during Parse.
  auto run = [](std::vector<std::string> args) {
    FlagSet fs("prog");
    int n;
    fs.Int(&n, "n", 0, "count");
    std::vector<char*> argv;
    std::string name = "prog";
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    fs.Parse(static_cast<int>(argv.size()), argv.data());
    // Reached only when Parse returns, so exit code 42 stands for a successful parse.
    std::_Exit(42);
  };
  EXPECT_EXIT(run({"-n", "x"}), testing::ExitedWithCode(2), "invalid value \"x\" for flag -n: parse error\nUsage of prog:");
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "Usage of prog:\n  -n int\n");
  EXPECT_EXIT(run({"-n", "1"}), testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace rt
