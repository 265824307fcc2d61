/*
 * Checks the find-or-create lookup of host entries and the JSON form of the status records. The
 * key test compares whole encoded strings, which pins member order, omitted members, nulls and
 * escaping. The last test covers decoding, with input whose members are missing, unknown, in
 * another case or of the wrong type.
 */
#include "types/status.h"

#include "gtest/gtest.h"

namespace types {
namespace {

TEST(ReverseBuilderStatusTest, HostCreatesOnceAndReturnsTheHeldEntry) {
  ReverseBuilderStatus s;
  ReverseHostStatus* a = s.Host("host-linux-arm");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->HostType, "host-linux-arm");
  EXPECT_EQ(s.HostTypes.size(), 1u);
  // Changed through the pointer, so the lookups below must find this entry and not a new one with
  // a count of 0.
  a->Connected = 3;
  a->Machines["m1"].Name = "m1";
  EXPECT_EQ(s.Host("host-linux-arm"), a);
  EXPECT_EQ(s.Host("host-linux-arm")->Connected, 3);
  // "host-darwin" sorts before "host-linux-arm", so the new entry goes in front of the one a
  // points to, which must not move.
  ReverseHostStatus* b = s.Host("host-darwin");
  EXPECT_NE(b, a);
  EXPECT_EQ(s.HostTypes.size(), 2u);
  EXPECT_EQ(a->Machines.size(), 1u) << "adding an entry keeps the others in place";
}

TEST(StatusJSONTest, KeysAndOmittedMembers) {
  struct Case {
    std::string name, got, want;
  };
  // The empty ZuRevision and ZuBranch are left out of the JSON, but the empty first cell of
  // Results stays, since dropping it would shift the cells after it.
  BuildRevision main_row{"zu", "abc", "", "2026-01-02T15:04:05Z", "master", "", "Ann <ann@a.example>", "fix <x>",
                         {"", "ok", "https://build.example/log/123"}};
  BuildRevision sub_row = main_row;
  sub_row.Repo = "net";
  sub_row.ZuRevision = "def";
  sub_row.ZuBranch = "master";
  ReverseHostStatus waiting;
  waiting.HostType = "host-x";
  waiting.Waiters = 2;
  // Each machine has one zero duration: BusySec for the idle one, IdleSec for the busy one. Zero
  // counts as empty, so that key is missing from its JSON, while a false Busy is written because
  // its member is not marked kOmitEmpty.
  ReverseBuilder idle{"m1", "host-x", 12.5, 3, 0, "v5", false};
  ReverseBuilder busy{"m2", "host-x", 1, 0, 0.25, "v5", true};
  ActivePostSubmitBuild sub{"linux-amd64", "c1", "z1", "https://farmer.example/status/1"};
  ActivePostSubmitBuild mainb{"linux-amd64", "c1", "", "https://farmer.example/status/2"};
  // In the empty grid, two empty lists are written differently: builders as [] and revisions as
  // null, because only the latter is marked kNullEmpty.
  Case cases[] = {
      {"main row", ToJSON(main_row),
       R"({"repo":"zu","revision":"abc","date":"2026-01-02T15:04:05Z","branch":"master","author":"Ann \u003cann@a.example\u003e","desc":"fix \u003cx\u003e","results":["","ok","https://build.example/log/123"]})"},
      {"sub row", ToJSON(sub_row),
       R"({"repo":"net","revision":"abc","zuRevision":"def","date":"2026-01-02T15:04:05Z","branch":"master","zuBranch":"master","author":"Ann \u003cann@a.example\u003e","desc":"fix \u003cx\u003e","results":["","ok","https://build.example/log/123"]})"},
      {"waiting host", ToJSON(waiting),
       R"({"HostType":"host-x","Connected":0,"Expect":0,"Idle":0,"Busy":0,"Waiters":2,"Machines":null})"},
      {"idle machine", ToJSON(idle),
       R"({"Name":"m1","HostType":"host-x","ConnectedSec":12.5,"IdleSec":3,"Version":"v5","Busy":false})"},
      {"busy machine", ToJSON(busy),
       R"({"Name":"m2","HostType":"host-x","ConnectedSec":1,"BusySec":0.25,"Version":"v5","Busy":true})"},
      {"active builds", ToJSON(std::vector<ActivePostSubmitBuild>{sub, mainb}),
       R"([{"builder":"linux-amd64","commit":"c1","zuCommit":"z1","statusURL":"https://farmer.example/status/1"},{"builder":"linux-amd64","commit":"c1","statusURL":"https://farmer.example/status/2"}])"},
      {"wait status", ToJSON(TasklingWaitStatus{}), R"({"message":"","ahead":0})"},
      {"empty overview", ToJSON(ReverseBuilderStatus{}), R"({"HostTypes":null})"},
      {"empty grid", ToJSON(BuildStatus{}), R"({"builders":[],"revisions":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(StatusJSONTest, RoundTripsAndLenientReading) {
  BuildStatus bs;
  bs.Builders = {"linux-amd64", "windows-386-2008"};
  // The date has an offset of +01:00 and must come back character for character; it is held as a
  // string and not converted to UTC.
  bs.Revisions.push_back(BuildRevision{"zu", "r1", "", "2026-01-02T15:04:05+01:00", "master", "", "a", "d", {"ok", ""}});
  BuildStatus back;
  ASSERT_TRUE(FromJSON(ToJSON(bs), &back).ok());
  EXPECT_EQ(back.Builders, bs.Builders);
  ASSERT_EQ(back.Revisions.size(), 1u);
  EXPECT_EQ(back.Revisions[0].Results, (std::vector<std::string>{"ok", ""}));
  EXPECT_EQ(back.Revisions[0].Date, "2026-01-02T15:04:05+01:00");

  ReverseBuilderStatus rs;
  rs.Host("host-a")->Machines["m"] = ReverseBuilder{"m", "host-a", 1.5, 0, 2, "v", true};
  // This entry has no machines, so Machines is written as null and must be read back as an empty
  // map.
  rs.Host("host-b")->Expect = 4;
  ReverseBuilderStatus rback;
  ASSERT_TRUE(FromJSON(ToJSON(rs), &rback).ok());
  // The structs define no operator==, so their encoded texts are compared instead.
  EXPECT_EQ(ToJSON(rback), ToJSON(rs));
  EXPECT_TRUE(rback.HostTypes["host-b"].Machines.empty());

  // Missing keys give zero values; unknown keys are ignored; names fold case.
  TasklingWaitStatus w;
  ASSERT_TRUE(FromJSON(R"({"AHEAD":3,"extra":[1,2]})", &w).ok());
  EXPECT_EQ(w.Ahead, 3);
  EXPECT_EQ(w.Message, "");
  std::vector<ActivePostSubmitBuild> none;
  // null is accepted where a list is expected, as ToJSON itself writes null for an empty
  // Revisions.
  ASSERT_TRUE(FromJSON("null", &none).ok());
  EXPECT_TRUE(none.empty());

  // Leniency ends at wrong types and broken text: a string for a number, an object for a list and
  // a document cut short are all errors.
  EXPECT_FALSE(FromJSON(R"({"ahead":"three"})", &w).ok());
  EXPECT_FALSE(FromJSON(R"({"revisions":{}})", &back).ok());
  EXPECT_FALSE(FromJSON("{", &w).ok());
}

}  // namespace
}  // namespace types
