/*
 * Checks the typed settings from the parsing of a text, through the order in which the sources of
 * a value win, to the faults that end the process. The six settings declared at namespace scope
 * are shared by the tests, so a test has to leave the overrides and the environment as it found
 * them. The plain tests call the static parsers, or read values in this process under scoped
 * changes. The death tests mostly prepare the environment or a settings file first and then start
 * a child, which they judge by its exit status and its stderr.
 */
#include "settings/settings.h"

#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/io.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"

namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// Declared as programs declare them: before main, so that the death tests
// below, which run this program again from the start, see the checks that
// declaring makes.
settings::String kText("settings_test.text", "plain", "a text setting");
settings::Int kCount("settings_test.count", 24, "an integer setting", 0, 1000);
settings::Bool kFlag("settings_test.flag", false, "a boolean setting");
settings::Duration kPause("settings_test.pause", absl::Seconds(2), "a duration setting", absl::Milliseconds(1));
settings::Address kListen("settings_test.listen", "127.0.0.1:8090", "an address setting");
settings::Address kOptional("settings_test.optional_listen", "", "an address setting that may be empty");
const int kTextLine = __LINE__ - 6;

// Death tests start this program afresh, so a child sees the environment
// and the settings file at its own start-up.
class SettingsDeathTest : public ::testing::Test {
 protected:
  // The "fast" style only forks, so a child would begin with settings that were already declared
  // and checked, and a bad value in the environment would go unnoticed at start-up.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The parsers are static, so the table needs no declared setting and is independent of the
// environment and of overrides.
TEST(SettingsTest, ParseTable) {
  struct Row {
    const char* what;
    // Only the status is kept, because the parsers return different value types that would not fit
    // one column; a few parsed values are compared after the loop.
    absl::Status got;
    bool ok;
    const char* want;  // the message of a rejected text
  };
  const Row rows[] = {
      {"int plain", settings::Int::Parse("64").status(), true, ""},
      {"int negative", settings::Int::Parse("-3").status(), true, ""},
      {"int empty", settings::Int::Parse("").status(), false, "want an integer"},
      {"int blank around", settings::Int::Parse(" 64").status(), false, "want an integer"},
      {"int plus", settings::Int::Parse("+64").status(), false, "want an integer"},
      {"int unit", settings::Int::Parse("64k").status(), false, "want an integer"},
      {"int overflow", settings::Int::Parse("9223372036854775808").status(), false, "want an integer"},
      {"int range low", settings::Int::Parse("0", 1, 65535).status(), false, "want an integer from 1 to 65535"},
      {"int range high", settings::Int::Parse("65536", 1, 65535).status(), false, "want an integer from 1 to 65535"},
      {"int range edge", settings::Int::Parse("65535", 1, 65535).status(), true, ""},
      {"int min only", settings::Int::Parse("-1", 0).status(), false, "want an integer of at least 0"},
      {"bool true", settings::Bool::Parse("true").status(), true, ""},
      {"bool any case", settings::Bool::Parse("FALSE").status(), true, ""},
      {"bool one", settings::Bool::Parse("1").status(), false, "want \"true\" or \"false\""},
      {"bool empty", settings::Bool::Parse("").status(), false, "want \"true\" or \"false\""},
      {"duration", settings::Duration::Parse("1m30s").status(), true, ""},
      {"duration zero", settings::Duration::Parse("0").status(), true, ""},
      {"duration no unit", settings::Duration::Parse("30").status(), false, "want a duration such as \"30s\""},
      {"duration negative", settings::Duration::Parse("-2s").status(), false, "want a duration of at least 0"},
      {"duration below min", settings::Duration::Parse("0s", absl::Milliseconds(1)).status(), false,
       "want a duration of at least 1ms"},
      {"address", settings::Address::Parse("127.0.0.1:80").status(), true, ""},
      {"address all interfaces", settings::Address::Parse(":443").status(), true, ""},
      {"address ipv6", settings::Address::Parse("[::1]:0").status(), true, ""},
      {"address no port", settings::Address::Parse("192.0.2.1").status(), false, "want \"host:port\""},
      {"address named port", settings::Address::Parse(":https").status(), false, "port from 0 to 65535"},
      {"address big port", settings::Address::Parse("h:65536").status(), false, "port from 0 to 65535"},
      {"address empty port", settings::Address::Parse("h:").status(), false, "port from 0 to 65535"},
      {"address bare ipv6", settings::Address::Parse("::1:80").status(), false, "want \"host:port\""},
      {"address empty", settings::Address::Parse("").status(), false, "want \"host:port\""},
      {"address empty allowed", settings::Address::Parse("", true).status(), true, ""},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got.ok(), r.ok) << r.what << ": " << r.got;
    // The wanted text is a substring, so "want an integer" also matches a message that goes on to
    // name a range. Rows with an accepted text leave it empty, and it is not looked at.
    if (!r.ok) {
      EXPECT_THAT(r.got.message(), HasSubstr(r.want)) << r.what;
    }
  }
  EXPECT_EQ(*settings::Duration::Parse("1m30s"), absl::Seconds(90));
  EXPECT_EQ(*settings::Int::Parse("-3"), -3);
  EXPECT_FALSE(*settings::Bool::Parse("FALSE"));
}

// Holds only while neither the environment nor a settings file sets these names, and while the
// other tests have taken their overrides back.
TEST(SettingsTest, TypedValuesAndTheirDefaults) {
  EXPECT_EQ(kText.Get(), "plain");
  EXPECT_EQ(kCount.Get(), 24);
  EXPECT_FALSE(kFlag.Get());
  EXPECT_EQ(kPause.Get(), absl::Seconds(2));
  EXPECT_EQ(kListen.Get(), "127.0.0.1:8090");
  EXPECT_EQ(kOptional.Get(), "");
  // The defaults as text, as settings::Get and All show them.
  EXPECT_EQ(settings::Get("settings_test.count"), "24");
  EXPECT_EQ(settings::Get("settings_test.pause"), "2s");
  EXPECT_EQ(kFlag.default_value(), "false");
  EXPECT_EQ(settings::Get("settings_test.undeclared"), "");
}

TEST(SettingsTest, OverrideBeatsEnvironmentBeatsDefault) {
  // kCount was declared before main, when this variable was not yet set. That Get returns 7 shows
  // that the environment is looked up at each read and not remembered from the declaration.
  rt::testutil::ScopedEnv env({{settings::EnvName("settings_test.count"), "7"}});
  // The dot and the underscore both become '_', so names that differ only in these would share one
  // variable.
  EXPECT_EQ(settings::EnvName("settings_test.count"), "ZU_SETTING_SETTINGS_TEST_COUNT");
  EXPECT_EQ(kCount.Get(), 7);
  {
    settings::ScopedOverride o("settings_test.count", "9");
    EXPECT_EQ(kCount.Get(), 9);
  }
  // With the override gone the value falls back to the next source, the environment's 7, and not
  // to the default 24.
  EXPECT_EQ(kCount.Get(), 7);
}

TEST(SettingsTest, ScopedOverridesNestAndPutBackWhatWasThere) {
  // The outer override saves "from Set" and the inner one saves "outer", so leaving the blocks
  // brings these back in turn. Set has no scope of its own: without the Unset below, later tests
  // in this process would still read "from Set".
  settings::Set("settings_test.text", "from Set");
  {
    settings::ScopedOverride outer("settings_test.text", "outer");
    {
      settings::ScopedOverride inner("settings_test.text", "inner");
      EXPECT_EQ(kText.Get(), "inner");
    }
    EXPECT_EQ(kText.Get(), "outer");
  }
  EXPECT_EQ(kText.Get(), "from Set");
  settings::Unset("settings_test.text");
  EXPECT_EQ(kText.Get(), "plain");
  {
    // One object for several names; one name twice puts back the first value.
    settings::ScopedOverride o({{"settings_test.text", "a"}, {"settings_test.count", "3"}, {"settings_test.text", "b"}});
    // The object saved no override for text, none for count, and then "a" for text. Undone from
    // the last, text goes to "a" and then to no override; undone from the first, it would be left
    // at "a".
    EXPECT_EQ(kText.Get(), "b");
    EXPECT_EQ(kCount.Get(), 3);
  }
  EXPECT_EQ(kText.Get(), "plain");
  EXPECT_EQ(kCount.Get(), 24);
  {
    // Braces as a fixture's member initialiser writes them.
    struct Fixture {
      settings::ScopedOverride o{{{"settings_test.text", "c"}, {"settings_test.count", "4"}}};
    } f;
    EXPECT_EQ(kText.Get(), "c");
    EXPECT_EQ(kCount.Get(), 4);
  }
  EXPECT_EQ(kText.Get(), "plain");
  {
    // A name nobody declared is kept as given.
    settings::ScopedOverride o("settings_test.undeclared", "x");
    EXPECT_EQ(settings::Get("settings_test.undeclared"), "x");
  }
  EXPECT_EQ(settings::Get("settings_test.undeclared"), "");
}

TEST(SettingsTest, AllListsDeclaredSettingsWithCurrentValues) {
  settings::ScopedOverride o("settings_test.flag", "true");
  // Without this flag the test would pass with nothing checked if the name were missing. The
  // registry belongs to the whole program, so the test looks for one name and does not compare the
  // full list.
  bool seen = false;
  for (const auto& i : settings::All()) {
    if (i.name != "settings_test.flag") continue;
    seen = true;
    EXPECT_EQ(i.value, "true");
    EXPECT_EQ(i.default_value, "false");
    EXPECT_EQ(i.help, "a boolean setting");
  }
  EXPECT_TRUE(seen);
}

TEST_F(SettingsDeathTest, SecondDeclarationEndsTheProgramNamingBothPlaces) {
  // kTextLine counts six lines back from its own line to the declaration of kText. Adding or
  // removing a line between the two, even a comment, makes this pattern name the wrong line.
  const std::string first = "settings/settings_test.cc:" + std::to_string(kTextLine);
  EXPECT_EXIT(
      {
        static settings::String again("settings_test.text", "other", "a second declaration");
        (void)again;
      },
      ExitedWithCode(2),
      "^settings: settings_test.text declared twice: at " + first + " and at settings/settings_test.cc:[0-9]+\n$");
  // The type makes no difference.
  EXPECT_EXIT({ static settings::Int again("settings_test.text", 1, "an integer of the same name"); },
              ExitedWithCode(2), "settings_test.text declared twice");
}

// The wanted texts are regular expressions here, hence the escaped parentheses and dollar sign. A
// variable that is set but empty counts as a value: it is refused for the listen address, whose
// default is not empty.
TEST_F(SettingsDeathTest, BadValueFromTheEnvironmentEndsTheProgramAtStartUp) {
  struct Row {
    const char* name;
    const char* value;
    const char* want;
  };
  const Row rows[] = {
      {"settings_test.count", "many", "bad value \"many\" for settings_test.count \\(from "
                                      "\\$ZU_SETTING_SETTINGS_TEST_COUNT\\): want an integer from 0 to 1000"},
      {"settings_test.count", "1001", "want an integer from 0 to 1000"},
      {"settings_test.flag", "yes", "for settings_test.flag .*: want \"true\" or \"false\""},
      {"settings_test.pause", "2", "for settings_test.pause .*: want a duration such as"},
      {"settings_test.pause", "0s", "want a duration of at least 1ms"},
      {"settings_test.listen", "8090", "for settings_test.listen .*: want \"host:port\""},
      {"settings_test.listen", "", "for settings_test.listen .*: want \"host:port\""},
  };
  for (const Row& r : rows) {
    // Made anew for each row, so that a child inherits one bad value at a time and the message can
    // only be about that one.
    rt::testutil::ScopedEnv env({{settings::EnvName(r.name), r.value}});
    // The child ends before main: the statement never runs.
    EXPECT_EXIT(std::exit(0), ExitedWithCode(2), std::string("^settings: .*") + r.want) << r.name << "=" << r.value;
  }
}

TEST_F(SettingsDeathTest, SettingsFileIsReadAtStartUpAndItsBadLinesNamed) {
  rt::testutil::TempDir dir;
  const std::string file = dir.path() + "/settings";
  ASSERT_TRUE(rt::WriteFile(file, "# comment\nsettings_test.count = 12\nsettings_test.pause=250ms\n").ok());
  {
    rt::testutil::ScopedEnv env({{"ZU_SETTINGS_FILE", file}});
    // The condition is evaluated in the child, with the values it found at its own start-up.
    // Status 3 means they were right and 4 that they were wrong; both differ from the 2 of a
    // refused setting. The file also shows that a comment line and blanks around '=' are accepted.
    EXPECT_EXIT(std::exit(kCount.Get() == 12 && kPause.Get() == absl::Milliseconds(250) ? 3 : 4), ExitedWithCode(3),
                "");
    // The environment wins over the file.
    rt::testutil::ScopedEnv over({{settings::EnvName("settings_test.count"), "13"}});
    EXPECT_EXIT(std::exit(kCount.Get() == 13 ? 3 : 4), ExitedWithCode(3), "");
  }
  ASSERT_TRUE(rt::WriteFile(file, "settings_test.count=12\nsettings_test.flag=on\n").ok());
  rt::testutil::ScopedEnv env({{"ZU_SETTINGS_FILE", file}});
  EXPECT_EXIT(std::exit(0), ExitedWithCode(2),
              "^settings: bad value \"on\" for settings_test.flag \\(from line 2 of " + file + "\\)");
}

TEST_F(SettingsDeathTest, BadOverrideEndsTheProgram) {
  // An override is checked when it is made, so no Get is needed to end the child.
  EXPECT_EXIT(settings::ScopedOverride("settings_test.pause", "soon"), ExitedWithCode(2),
              "^settings: bad value \"soon\" for settings_test.pause \\(set in this process\\): want a duration");
  EXPECT_EXIT(settings::Set("settings_test.optional_listen", "nowhere"), ExitedWithCode(2),
              "for settings_test.optional_listen .*: want \"host:port\"");
  // The empty address is accepted where the default is empty.
  settings::ScopedOverride o("settings_test.optional_listen", "");
  EXPECT_EQ(kOptional.Get(), "");
}

TEST_F(SettingsDeathTest, ValueChangedBadAfterStartUpEndsTheProgramWhenRead) {
  // The child inherits the good value 7 and passes the check at start-up, which leaves the read as
  // the only place where the bad value can be found. The setenv below runs in the child alone and
  // does not change this process.
  rt::testutil::ScopedEnv env({{settings::EnvName("settings_test.count"), "7"}});
  EXPECT_EXIT(
      {
        setenv("ZU_SETTING_SETTINGS_TEST_COUNT", "lots", 1);
        (void)kCount.Get();
      },
      ExitedWithCode(2), "^settings: bad value \"lots\" for settings_test.count");
}

}  // namespace
