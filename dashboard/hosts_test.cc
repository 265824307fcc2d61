/*
 * Checks the built-in host table and the operations on its records. Most tests read the shared,
 * already validated table through Hosts(), either row by row for rules that hold everywhere or by
 * name for values of single rows. Tests that need an unvalidated table or a changed environment
 * call BuiltinHostRows() for fresh rows instead. Edge cases that no built-in row shows, such as a
 * record of no kind or an odd machine type, use records built on the spot. Adding or removing a
 * host type means updating the counts here.
 */
#include "dashboard/hosts.h"

#include <cstdlib>
#include <functional>
#include <string>


#include "absl/strings/match.h"
#include "buildenv/buildenv.h"
#include "dashboard/site.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/json/json.h"
#include "runtime/testing_env.h"

namespace dashboard {
namespace {

using ::testing::ElementsAre;

// The reference points into the shared table, not to a copy, and is const so that one test cannot
// change what another sees.
const HostConfig& host(const std::string& name) {
  auto it = Hosts().find(name);
  EXPECT_NE(it, Hosts().end()) << name;
  return *it->second;
}

TEST(Hosts, TableHasEveryKindInTheRightNumbers) {
  int vm = 0, container = 0, ec2 = 0, reverse = 0;
  for (const auto& [key, h] : Hosts()) {
    EXPECT_EQ(h->HostType, key);
    EXPECT_TRUE(absl::StartsWith(key, "host-")) << key;
    // EC2 is tested first because such a row also answers true to IsVM and would otherwise be
    // counted as a plain VM.
    if (h->IsEC2()) {
      ++ec2;
      EXPECT_TRUE(h->IsVM()) << key;
    } else if (h->IsVM()) {
      ++vm;
    }
    // Separate tests rather than further else branches, so a row of two kinds would be counted
    // twice and upset the totals.
    if (h->IsContainer()) ++container;
    if (h->IsReverse) ++reverse;
  }
  // The four counts below add up to this size: 21 + 14 + 1 + 30 = 66.
  EXPECT_EQ(Hosts().size(), 66u);
  EXPECT_EQ(vm, 21);
  EXPECT_EQ(container, 14);
  EXPECT_EQ(ec2, 1);
  EXPECT_EQ(reverse, 30);
}

TEST(Hosts, AgentAndBootstrapAreFetchedOverTLS) {
  // Machines run what they fetch from these URLs, so none may be plain HTTP.
  for (const auto& [key, h] : Hosts()) {
    for (const std::string* url : {&h->tasklingURLTmpl, &h->zuBootstrapURLTmpl}) {
      if (url->empty()) continue;
      // The templates are checked unexpanded, so this also requires "$BUCKET" to be the first part
      // of the path.
      EXPECT_TRUE(absl::StartsWith(*url, "https://" + ObjectStoreHost() + "/$BUCKET/"))
          << key << ": " << *url;
    }
    if (h->IsReverse) {
      EXPECT_EQ(h->tasklingURLTmpl, "") << key;
      EXPECT_EQ(h->zuBootstrapURLTmpl, "") << key;
    }
    // Comparing two booleans checks both directions: each VM row outside EC2 has a bootstrap
    // archive, and no other row has one.
    EXPECT_EQ(!h->zuBootstrapURLTmpl.empty(), h->IsVM() && !h->IsEC2()) << key;
  }
}

// Samples rows whose values differ from their neighbours', to catch a value copied into the wrong
// row. URLs are compared by their endings, as the test above covers how they begin.
TEST(Hosts, RowsCarryTheirOwnValues) {
  EXPECT_TRUE(absl::EndsWith(host("host-linux-arm64-aws").tasklingURLTmpl,
                             "/$BUCKET/taskling.linux-arm64"));
  EXPECT_TRUE(absl::EndsWith(host("host-linux-x86-alpine").tasklingURLTmpl,
                             "/taskling.linux-amd64-static"));
  EXPECT_TRUE(absl::EndsWith(host("host-openbsd-amd64-60").tasklingURLTmpl,
                             "/taskling.openbsd-amd64.zu1.10"));
  EXPECT_TRUE(absl::EndsWith(host("host-netbsd-386-9_0").zuBootstrapURLTmpl,
                             "/zubootstrap-netbsd-386-0b3b511.tar.gz"));
  // ElementsAre compares the whole list in order, so an extra or reordered entry fails as well.
  EXPECT_THAT(host("host-linux-x86-alpine").env, ElementsAre("ZUROOT_BOOTSTRAP=/usr/lib/zu"));
  EXPECT_THAT(host("host-linux-jessie").env, ElementsAre("ZUROOT_BOOTSTRAP=/zu1.4"));
  EXPECT_THAT(host("host-linux-ppc64le-power9-osu").env,
              ElementsAre("ZUROOT_BOOTSTRAP=/usr/local/zu-bootstrap", "ZUPPC64=power9"));
  EXPECT_TRUE(host("host-freebsd-93-qce").env.empty());
  EXPECT_EQ(host("host-openbsd-amd64-64").MinCPUPlatform, "Intel Skylake");
  EXPECT_EQ(host("host-linux-arm-armfleet").ExpectNum, 50);
  EXPECT_EQ(host("host-plan9-386-qce").SSHUsername, "");
  EXPECT_EQ(host("host-netbsd-amd64-9_0").SSHUsername, "root");
  EXPECT_EQ(host("host-windows-amd64-2016").SSHUsername, "zubber");
  EXPECT_EQ(host("host-linux-arm64-aws").SSHUsername, "admin");
  EXPECT_EQ(host("host-illumos-amd64-fenmark").SSHUsername, "zubuild");
  EXPECT_EQ(host("host-android-amd64-emu").ContainerImage, "android-amd64-emu:bff27c0c9263");

  // An owner may appear only on a reverse row and must come with a GitHub handle. The converse is
  // not required: 20 of the 30 reverse rows have an owner.
  int owned = 0;
  for (const auto& [key, h] : Hosts()) {
    if (!h->Owner.empty()) {
      ++owned;
      EXPECT_TRUE(h->IsReverse) << key;
      EXPECT_NE(h->OwnerGithub, "") << key;
    }
  }
  EXPECT_EQ(owned, 20);
}

TEST(Hosts, MachineTypeAndCPUs) {
  struct Case {
    const char* host;
    const char* machineType;
    int64_t cpus;
  } cases[] = {
      {"host-linux-jessie", "n1-standard-4", 4},        // container default
      {"host-linux-stretch-morecpu", "n1-highcpu-16", 16},
      {"host-openbsd-amd64-64", "n1-highcpu-4", 4},     // the VM rows' own value
      {"host-windows-amd64-2016-big", "n1-highcpu-16", 16},
      {"host-linux-arm64-aws", "a1.xlarge", 0},         // no dash, not a number
      {"host-darwin-10_14", "n1-highcpu-2", 2},         // reverse default
  };
  // Both results are checked for each row because the CPU count is read from the machine type,
  // default included: "n1-standard-4" gives 4.
  for (const auto& c : cases) {
    EXPECT_EQ(host(c.host).MachineType(), c.machineType) << c.host;
    EXPECT_EQ(host(c.host).QCENumCPU(), c.cpus) << c.host;
  }
  HostConfig vm{.VMImage = "img"};
  EXPECT_EQ(vm.MachineType(), "n1-highcpu-2");
  EXPECT_EQ(vm.QCENumCPU(), 2);
  // A trailing dash leaves no digits to read, so the count is 0.
  HostConfig odd{.VMImage = "img", .machineType = "custom-"};
  EXPECT_EQ(odd.QCENumCPU(), 0);
  // Without a dash the whole text is the number.
  HostConfig plain{.VMImage = "img", .machineType = "8"};
  EXPECT_EQ(plain.QCENumCPU(), 8);
}

// The rows cover each pool name and each source of the container's VM image. The two darwin rows
// share a pool but differ in HermeticReverse. The emulator row names its own image, while the vmx
// row gets the one that NestedVirt implies.
TEST(Hosts, PoolNameHermeticAndContainerVMImage) {
  struct Case {
    const char* host;
    const char* pool;
    bool hermetic;
    const char* containerVM;
  } cases[] = {
      {"host-linux-arm64-aws", "EC2 VM", true, ""},
      {"host-linux-amd64-localdev", "Reverse (dedicated machine/VM)", false, ""},
      {"host-openbsd-amd64-64", "QCE VM", true, ""},
      {"host-linux-jessie", "Container", true, ""},
      {"host-darwin-10_11", "Reverse (dedicated machine/VM)", false, ""},
      {"host-darwin-10_12", "Reverse (dedicated machine/VM)", true, ""},
      {"host-android-amd64-emu", "Container", true, "android-amd64-emu"},
      {"host-linux-stretch-vmx", "Container", true, "debian-stretch-vmx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host(c.host).PoolName(), c.pool) << c.host;
    EXPECT_EQ(host(c.host).IsHermetic(), c.hermetic) << c.host;
    EXPECT_EQ(host(c.host).ContainerVMImage(), c.containerVM) << c.host;
  }
  // This also calls IsHermetic on every row that is not reverse, which would stop the program if
  // one had no kind.
  for (const auto& [key, h] : Hosts()) {
    if (!h->IsReverse) { EXPECT_TRUE(h->IsHermetic()) << key; }
  }
}

// EXPECT_EXIT runs the call in a child process, so the fatal stop ends only the child. Its exit
// code must be 1 and its error output must contain the message.
TEST(HostsDeathTest, RecordOfNoKindStopsTheProgram) {
  HostConfig none;
  EXPECT_EXIT(none.PoolName(), ::testing::ExitedWithCode(1), "unknown builder type");
  EXPECT_EXIT(none.IsHermetic(), ::testing::ExitedWithCode(1), "unknown builder type");
}

TEST(Hosts, ExpandBucket) {
  EXPECT_EQ(ExpandBucket("https://h/$BUCKET/taskling.linux-amd64", "zu-builder-data"),
            "https://h/zu-builder-data/taskling.linux-amd64");
  // An empty bucket is still substituted, which leaves two slashes in a row.
  EXPECT_EQ(ExpandBucket("https://h/$BUCKET/x", ""), "https://h//x");
  // Only the first placeholder is replaced; the second stays as literal text.
  EXPECT_EQ(ExpandBucket("https://h/$BUCKET/$BUCKET", "b"), "https://h/b/$BUCKET");
  EXPECT_EQ(ExpandBucket("https://h/fixed", "b"), "https://h/fixed");
  EXPECT_EQ(ExpandBucket("", "b"), "");
}

TEST(Hosts, AgentURLPerEnvironment) {
  // This local hides the host() helper, so the rows below are looked up with Hosts().at().
  const std::string host = "https://" + ObjectStoreHost();
  EXPECT_EQ(Hosts().at("host-linux-jessie")->TasklingBinaryURL(*buildenv::Production()),
            host + "/zu-builder-data/taskling.linux-amd64");
  EXPECT_EQ(Hosts().at("host-linux-arm64-aws")->TasklingBinaryURL(*buildenv::Staging()),
            host + "/dev-zu-builder-data/taskling.linux-arm64");
  // Development has no bucket: both slashes stay.
  EXPECT_EQ(Hosts().at("host-windows-amd64-2016")->TasklingBinaryURL(*buildenv::Development()),
            host + "//taskling.windows-amd64");
  // A reverse row has no template, so the result is empty whatever the environment.
  EXPECT_EQ(Hosts().at("host-darwin-10_14")->TasklingBinaryURL(*buildenv::Production()), "");
}

// Calls BuiltinHostRows() because it reads USER on every call, whereas the table behind Hosts() is
// built once and would keep the earlier value.
TEST(Hosts, LocalDevSSHUserComesFromUSER) {
  {
    rt::testutil::ScopedEnv env(rt::testutil::ScopedEnv::Vars{{"USER", "alice"}});
    EXPECT_EQ(BuiltinHostRows()["host-linux-amd64-localdev"]->SSHUsername, "alice");
  }
  // Created after the block above has closed, so the two overrides of USER never overlap.
  rt::testutil::ScopedEnv env(rt::testutil::ScopedEnv::Vars{{"USER", std::nullopt}});
  EXPECT_EQ(BuiltinHostRows()["host-linux-amd64-localdev"]->SSHUsername, "");
}

TEST(Hosts, JSONFormHasThePublicFieldsOnly) {
  rt::json::Value j = *rt::json::Parse(host("host-linux-jessie").ToJSON());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The exact, ordered list fails if an internal field such as tasklingURLTmpl slips into the
  // output, and also if a public field is moved.
  EXPECT_THAT(keys, ElementsAre("HostType", "VMImage", "ContainerImage", "IsReverse",
                                "RegularDisk", "MinCPUPlatform", "ExpectNum", "HermeticReverse",
                                "NestedVirt", "SpindrelVMImage", "Owner", "OwnerGithub", "Notes",
                                "SSHUsername"));
  EXPECT_EQ(j["HostType"], "host-linux-jessie");
  EXPECT_EQ(j["VMImage"], "");
  EXPECT_EQ(j["IsReverse"], false);
  EXPECT_EQ(j["ExpectNum"], 0);
  HostConfig odd{.HostType = "host-odd", .VMImage = "bad\xff", .Notes = "<a & b>"};
  // HTML-safe, and an invalid byte (an image name from a command line)
  // does not break the encoding.
  EXPECT_FALSE(absl::StrContains(odd.ToJSON(), "<")) << odd.ToJSON();
  rt::json::Value o = *rt::json::Parse(odd.ToJSON());
  EXPECT_EQ(o["Notes"], "<a & b>");
  // Only the readable start is compared, so the test does not fix what stands in for the invalid
  // byte.
  EXPECT_TRUE(absl::StartsWith(o["VMImage"].get<std::string>(), "bad"));
  rt::json::Value r = *rt::json::Parse(host("host-darwin-10_15").ToJSON());
  EXPECT_EQ(r["IsReverse"], true);
  EXPECT_EQ(r["HermeticReverse"], true);
  EXPECT_EQ(r["ExpectNum"], 7);
}

// ValidateHosts on a table of one row made by mutate.
struct BadRow {
  const char* name;
  std::string key;
  // Receives a default record, which has no kind and no HostType, and sets just what the case
  // needs.
  std::function<void(HostConfig&)> mutate;
  std::string want;  // "" means the row passes
};

TEST(Hosts, ValidationMessages) {
  const BadRow cases[] = {
      {"empty key", "", [](HostConfig& h) { h.IsReverse = true; }, "empty string key in Hosts"},
      {"name differs from key", "host-b",
       [](HostConfig& h) {
         h.HostType = "host-a";
         h.IsReverse = true;
       },
       "HostType \"host-a\" != key \"host-b\""},
      {"VM and reverse", "host-x",
       [](HostConfig& h) {
         h.VMImage = "img";
         h.tasklingURLTmpl = "https://h/$BUCKET/a";
         h.IsReverse = true;
       },
       "exactly one of VMImage, ContainerImage, IsReverse must be set for host \"host-x\"; got 2"},
      {"no kind", "host-x", [](HostConfig&) {},
       "exactly one of VMImage, ContainerImage, IsReverse must be set for host \"host-x\"; got 0"},
      {"all three kinds", "host-x",
       [](HostConfig& h) {
         // No agent template is set here, yet the kind count is what gets reported, which pins the
         // order of the two checks.
         h.VMImage = "img";
         h.ContainerImage = "c:latest";
         h.IsReverse = true;
       },
       "exactly one of VMImage, ContainerImage, IsReverse must be set for host \"host-x\"; got 3"},
      {"VM without agent", "host-x", [](HostConfig& h) { h.VMImage = "img"; },
       "missing tasklingURLTmpl for host type \"host-x\""},
      {"container without agent", "host-x", [](HostConfig& h) { h.ContainerImage = "c:1"; },
       "missing tasklingURLTmpl for host type \"host-x\""},
      {"EC2 with image counts as one kind", "host-x",
       [](HostConfig& h) {
         // VMImage and isEC2 together still count as one kind, so the row passes.
         h.VMImage = "ami-1";
         h.isEC2 = true;
         h.tasklingURLTmpl = "https://h/$BUCKET/a";
       },
       ""},
      {"reverse without template", "host-x", [](HostConfig& h) { h.IsReverse = true; }, ""},
      {"name equal to key", "host-x",
       [](HostConfig& h) {
         h.HostType = "host-x";
         h.IsReverse = true;
       },
       ""},
  };
  for (const auto& c : cases) {
    HostConfig h;
    c.mutate(h);
    // With a single row in the table, the map's unspecified order cannot affect which failure is
    // returned.
    HostMap m;
    m[c.key] = std::make_shared<HostConfig>(h);
    absl::Status s = ValidateHosts(m);
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s;
      // The name must be in place after success, whether it was given or filled in from the key.
      EXPECT_EQ(m[c.key]->HostType, c.key) << c.name;
    } else {
      // The full text is compared, so any rewording of a message must be repeated in the cases. An
      // unexpected success fails here too, since an OK status has an empty message.
      EXPECT_EQ(s.message(), c.want) << c.name;
    }
  }
}

TEST(Hosts, BuiltinRowsPassValidationAndGetTheirNames) {
  // Starts from fresh rows because those in Hosts() already have their names.
  HostMap m = BuiltinHostRows();
  for (const auto& [key, h] : m) EXPECT_EQ(h->HostType, "") << key;
  ASSERT_TRUE(ValidateHosts(m).ok());
  for (const auto& [key, h] : m) EXPECT_EQ(h->HostType, key);
}

}  // namespace
}  // namespace dashboard
