/*
 * Checks the three environment records, the strings derived from them, their JSON form and the
 * path by which credentials are found. The environment tests read the shared process-wide records
 * and build a local record where they need other values. The credential tests change process state
 * instead: the HOME variable, the log output, the discovery function and the warning's once-guard.
 * They put back the function and the output before the locals captured by them go away. Expected
 * deployment values come from the settings or are checked for shape, while constants are compared
 * with literals.
 */
#include "buildenv/buildenv.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "settings/settings.h"

namespace buildenv {
namespace {

using testing::ElementsAre;

// Compares the values that are the same in each deployment with literals, so a changed constant
// has to be changed here as well. Values that depend on settings are left to DeploymentFields.
TEST(EnvironmentTest, FixedFields) {
  const Environment& p = *Production();
  const Environment& s = *Staging();
  const Environment& d = *Development();

  EXPECT_TRUE(p.IsProd);
  // Staging has IsProd set too, so the flag separates both cloud environments from local
  // development; telling production from staging takes a comparison of the pointers.
  EXPECT_TRUE(s.IsProd);
  EXPECT_FALSE(d.IsProd);
  EXPECT_EQ(p.ControlZone, "us-central1-f");
  EXPECT_EQ(s.ControlZone, "us-central1-f");
  // The empty zone matters further down: it is why Development yields "" from Region() and
  // RandomVMZone().
  EXPECT_EQ(d.ControlZone, "");
  for (const Environment* e : {&p, &s, &d}) {
    EXPECT_EQ(e->PreferredEC2Zone, "");
    EXPECT_EQ(e->MaxBuilds, 0);
  }
  EXPECT_THAT(p.VMZones, ElementsAre("us-central1-a", "us-central1-b", "us-central1-c", "us-central1-f"));
  EXPECT_EQ(s.VMZones, p.VMZones);
  EXPECT_TRUE(d.VMZones.empty());
  EXPECT_THAT(p.VMEC2Zones, ElementsAre("us-east-2a", "us-east-2b"));
  // With PreferredEC2Zone empty as well, RandomEC2VMZone() has nothing to fall back on here and
  // gives "", which RandomZones relies on.
  EXPECT_TRUE(s.VMEC2Zones.empty());
  EXPECT_TRUE(d.VMEC2Zones.empty());
  EXPECT_EQ(p.MachineType, "n1-standard-4");
  EXPECT_EQ(s.MachineType, "n1-standard-1");
  EXPECT_EQ(d.MachineType, "");

  struct Kube {
    // Bound to the cluster record inside the process-wide Environment, which outlives the table.
    const KubeConfig& got;
    int64_t min, max;
    std::string type, name;
  };
  const Kube kubes[] = {
      {p.KubeBuild, 2, 2, "n1-standard-4", "tasklings"}, {p.KubeTools, 4, 4, "n1-standard-4", "zu"},
      {s.KubeBuild, 1, 1, "n1-standard-4", "tasklings"}, {s.KubeTools, 3, 3, "n1-standard-4", "zu"},
      {d.KubeBuild, 0, 0, "", ""},                        {d.KubeTools, 0, 0, "", ""},
  };
  // The name printed on failure tells the kind of cluster but not the environment, because
  // production and staging use the same two names and Development's are empty.
  for (const Kube& k : kubes) {
    EXPECT_EQ(k.got.MinNodes, k.min) << k.name;
    EXPECT_EQ(k.got.MaxNodes, k.max) << k.name;
    EXPECT_EQ(k.got.MachineType, k.type) << k.name;
    EXPECT_EQ(k.got.Name, k.name);
  }
  EXPECT_TRUE(p.PreferContainersOnPodnix);
  EXPECT_TRUE(s.PreferContainersOnPodnix);
  EXPECT_FALSE(d.PreferContainersOnPodnix);
  EXPECT_EQ(p.CoordinatorName, "graner");
  EXPECT_EQ(s.CoordinatorName, "graner");
  EXPECT_EQ(d.CoordinatorName, "");

  struct Buckets {
    const Environment& e;
    std::string taskling, log, snap;
  };
  const Buckets buckets[] = {
      {p, "zu-builder-data", "zu-build-log", "zu-build-snap"},
      {s, "dev-zu-builder-data", "dev-zu-build-log", "dev-zu-build-snap"},
      {d, "", "", ""},
  };
  for (const Buckets& b : buckets) {
    EXPECT_EQ(b.e.TasklingBucket, b.taskling);
    EXPECT_EQ(b.e.LogBucket, b.log);
    EXPECT_EQ(b.e.SnapBucket, b.snap);
  }
  EXPECT_EQ(d.StaticIP, "127.0.0.1");
}

// Checks the shape of configured values and the relations between environments rather than exact
// texts, so the test holds for other settings too.
TEST(EnvironmentTest, DeploymentFields) {
  const Environment& p = *Production();
  const Environment& s = *Staging();
  const Environment& d = *Development();
  for (const Environment* e : {&p, &s}) {
    EXPECT_NE(e->ProjectName, "");
    EXPECT_NE(e->ProjectNumber, 0);
    EXPECT_NE(e->StaticIP, "");
    EXPECT_NE(e->PodnixServiceAccount, "");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: 0 on a match, npos otherwise.
    EXPECT_EQ(e->DashURL.rfind("https://", 0), 0u) << e->DashURL;
    EXPECT_EQ(e->DashURL.back(), '/');
  }
  // ByProjectID selects by project name, so two equal names would leave one of the records out of
  // reach.
  EXPECT_NE(p.ProjectName, s.ProjectName);
  EXPECT_NE(p.ZuProjectName, "");
  EXPECT_EQ(s.ZuProjectName, s.ProjectName);
  EXPECT_EQ(d.ZuProjectName, p.ZuProjectName);
  EXPECT_EQ(d.ProjectName, "");
  EXPECT_EQ(d.ProjectNumber, 0);
  EXPECT_EQ(p.PerfDataURL.rfind("https://", 0), 0u);
  EXPECT_NE(p.PerfDataURL.back(), '/');
  EXPECT_EQ(s.PerfDataURL, p.PerfDataURL);
  EXPECT_EQ(d.PerfDataURL, "");
  EXPECT_NE(p.AutoCertCacheBucket, "");
  EXPECT_EQ(s.AutoCertCacheBucket, "");
  EXPECT_EQ(d.AutoCertCacheBucket, "");
  EXPECT_EQ(d.DashURL, "");
  EXPECT_EQ(d.PodnixServiceAccount, "");
  // The coordinator-instance table dials the same staging address.
  EXPECT_EQ(s.StaticIP, settings::Get("coordinator_instance.staging_addr"));
}

// Development has an empty ProjectName and is therefore found under the key "dev"; the other two
// are found under their project names.
TEST(EnvironmentTest, ByProjectID) {
  EXPECT_EQ(ByProjectID("dev"), Development());
  EXPECT_EQ(ByProjectID(Production()->ProjectName), Production());
  EXPECT_EQ(ByProjectID(Staging()->ProjectName), Staging());
  // The same record every time: selection does not copy.
  EXPECT_EQ(ByProjectID("dev"), ByProjectID("dev"));
}

// Each look-up runs in a child process, since an unknown id stops the program. "Dev" shows that
// case matters, and "" that Development's empty project name is not a key. In the last pattern the
// doubled escapes undo both C++ and regex quoting: the message must show a\"b\n with visible
// backslashes.
TEST(EnvironmentDeathTest, ByProjectIDUnknown) {
  // Matches a bracketed list with whatever keys it holds: "[", then characters other than "]",
  // then "]".
  const std::string keys_re = "\\[[^]]*\\]";
  for (const char* id : {"Dev", "", "zu-prod"}) {
    EXPECT_DEATH(ByProjectID(id), "Can't get buildenv for unknown project \"" + std::string(id) +
                                      "\"\\. Possible envs are " + keys_re)
        << id;
  }
  // Every key is listed, separated by single blanks.
  EXPECT_DEATH(ByProjectID("x"), "Possible envs are \\[dev " + Production()->ProjectName + " " +
                                     Staging()->ProjectName + "\\]");
  // %q escapes the id.
  EXPECT_DEATH(ByProjectID("a\"b\n"), "unknown project \"a\\\\\"b\\\\n\"");
}

// Checks that the draws reach each listed zone and no other, then the fallback for empty lists.
TEST(EnvironmentTest, RandomZones) {
  EXPECT_EQ(Development()->RandomVMZone(), "");
  EXPECT_EQ(Staging()->RandomEC2VMZone(), "");
  std::set<std::string> vm, ec2;
  // With even draws, a given one of the four zones is missed in 2000 rounds with a chance of
  // 0.75^2000, about 10^-250, so a failure here means a zone is not being drawn.
  for (int i = 0; i < 2000; i++) {
    vm.insert(Production()->RandomVMZone());
    ec2.insert(Production()->RandomEC2VMZone());
  }
  // The set drops repeats and sorts, so the zones can be compared in alphabetical order whatever
  // order they were drawn in.
  EXPECT_THAT(vm, ElementsAre("us-central1-a", "us-central1-b", "us-central1-c", "us-central1-f"));
  EXPECT_THAT(ec2, ElementsAre("us-east-2a", "us-east-2b"));

  // A local record gives the fallback zones distinct values without altering the shared records
  // that other tests read.
  Environment e;
  e.ControlZone = "zone-x";
  e.PreferredEC2Zone = "ec2-y";
  EXPECT_EQ(e.RandomVMZone(), "zone-x");
  EXPECT_EQ(e.RandomEC2VMZone(), "ec2-y");
}

TEST(EnvironmentTest, DerivedValues) {
  EXPECT_EQ(Production()->Region(), "us-central1");
  EXPECT_EQ(Staging()->Region(), "us-central1");
  EXPECT_EQ(Development()->Region(), "");
  Environment e;
  // Three dashes show which one counts: cutting at the last leaves "europe-west1-b", while cutting
  // at the first would leave "europe".
  e.ControlZone = "europe-west1-b-c";
  EXPECT_EQ(e.Region(), "europe-west1-b");

  // Development's DashURL is empty, so this takes the fallback to Production; the next two lines
  // cover records that have their own.
  EXPECT_EQ(Development()->DashBase(), Production()->DashBase());
  EXPECT_EQ(Production()->DashBase(), Production()->DashURL);
  EXPECT_EQ(Staging()->DashBase(), Staging()->DashURL);

  // Read from the setting rather than written out, so the expected addresses follow a changed
  // host.
  const std::string host = settings::Get("buildenv.objstore_public_host");
  EXPECT_EQ(Production()->SnapshotURL("linux-amd64", "r"),
            "https://" + host + "/zu-build-snap/zu/linux-amd64/r.tar.gz");
  // Inserted as they are, without escaping.
  EXPECT_EQ(Staging()->SnapshotURL("a/b c", "x y/z"),
            "https://" + host + "/dev-zu-build-snap/zu/a/b c/x y/z.tar.gz");

  EXPECT_EQ(Production()->ComputePrefix(), "https://" + settings::Get("buildenv.cloud_api_host") +
                                               "/compute/v1/projects/" + Production()->ProjectName);
  EXPECT_EQ(Development()->ComputePrefix().back(), '/');  // an empty project name
}

TEST(EnvironmentTest, ToJSON) {
  const std::string j = ToJSON(*Production());
  // Members in field order, nested cluster records, lists as arrays.
  std::vector<std::string> keys = {"\"ProjectName\"", "\"ProjectNumber\"", "\"ZuProjectName\"",
                                   "\"IsProd\"", "\"ControlZone\"", "\"VMZones\"",
                                   "\"KubeBuild\"", "\"KubeTools\"", "\"DashURL\"",
                                   "\"MaxBuilds\"", "\"PodnixServiceAccount\""};
  // Each search starts where the previous key was found, so a key that comes too early in the text
  // is not found and the order is checked along with the presence. The quotes in the keys keep
  // "ProjectName" from matching inside "ZuProjectName".
  size_t at = 0;
  for (const std::string& k : keys) {
    size_t pos = j.find(k, at);
    // Has to end the test, as npos would be no usable start for the next search.
    ASSERT_NE(pos, std::string::npos) << k << " in " << j;
    at = pos;
  }
  EXPECT_THAT(j, testing::HasSubstr("\"IsProd\": true"));
  EXPECT_THAT(j, testing::HasSubstr("\"Name\": \"tasklings\""));
  EXPECT_THAT(j, testing::HasSubstr("\"us-central1-a\","));
  EXPECT_THAT(j, testing::HasSubstr("\n  \"ProjectName\": "));
  EXPECT_THAT(ToJSON(*Development()), testing::HasSubstr("\"VMZones\": []"));
}

// Compares the whole text, which fixes indentation, order and escaping at once. Fields left at
// their defaults are written out too, and an empty list stays on one line as [] while a filled one
// takes a line for each element.
TEST(EnvironmentTest, ToJSONText) {
  Environment e;
  e.ProjectName = "p<&>";
  e.ProjectNumber = 42;
  e.IsProd = true;
  e.VMZones = {"z-a", "z-b"};
  // The accented letter is expected unescaped, whereas the quote inside the name must be written
  // as \".
  e.KubeBuild = KubeConfig{1, 3, "m\u00e9", "k\"q"};
  e.MaxBuilds = -1;
  e.PodnixServiceAccount = "sa";
  EXPECT_EQ(ToJSON(e), R"({
  "ProjectName": "p<&>",
  "ProjectNumber": 42,
  "ZuProjectName": "",
  "IsProd": true,
  "ControlZone": "",
  "PreferredEC2Zone": "",
  "VMZones": [
    "z-a",
    "z-b"
  ],
  "VMEC2Zones": [],
  "StaticIP": "",
  "MachineType": "",
  "KubeBuild": {
    "MinNodes": 1,
    "MaxNodes": 3,
    "MachineType": "mé",
    "Name": "k\"q"
  },
  "KubeTools": {
    "MinNodes": 0,
    "MaxNodes": 0,
    "MachineType": "",
    "Name": ""
  },
  "PreferContainersOnPodnix": false,
  "DashURL": "",
  "PerfDataURL": "",
  "CoordinatorName": "",
  "TasklingBucket": "",
  "LogBucket": "",
  "SnapBucket": "",
  "MaxBuilds": -1,
  "AutoCertCacheBucket": "",
  "PodnixServiceAccount": "sa"
})");
}

// A fresh directory under the test's temporary directory.
std::filesystem::path TempDir(const std::string& name) {
  // The process id keeps test runs that share a temporary directory apart.
  std::filesystem::path dir = std::filesystem::path(rt::LookupEnv("TEST_TMPDIR").value_or("/tmp")) /
                              ("buildenv_test_" + std::to_string(getpid()) + "_" + name);
  // Clears what an earlier process with the same id may have left, so the directory starts empty.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Creates the parent directories first, since opening a file does not. The stream is a temporary
// that closes at the end of its statement, so the contents are in place on return; an empty text
// still creates the file.
void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Relative to HOME, and the same path that FileCredentialDiscovery appends. The warning test
// expects it in the message.
const char kCredFile[] = ".config/qcloud/application_default_credentials.json";

// Gives the same stored result on each call, be it a token or an error, so a test can choose how
// fetching ends.
class FakeSource : public TokenSource {
 public:
  explicit FakeSource(absl::StatusOr<OAuthToken> t) : t_(std::move(t)) {}
  absl::StatusOr<OAuthToken> Token() override { return t_; }

 private:
  absl::StatusOr<OAuthToken> t_;
};

// The warning's once-guard lasts for the process, so the whole sequence
// runs in one test: silent cases first, then the missing file.
TEST(CredentialsTest, MissingFileWarnsOnce) {
  std::vector<std::string> lines;
  rt::log::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  // Takes HOME's value before the setenv calls below overwrite it, so it has to stay ahead of
  // them.
  rt::testutil::ScopedEnv restore(rt::testutil::ScopedEnv::Vars{{"HOME", rt::LookupEnv("HOME")}});

  // The file is there: nothing.
  std::filesystem::path with = TempDir("with");
  WriteFile(with / kCredFile, "{}");
  setenv("HOME", with.c_str(), 1);
  CheckUserCredentials();
  EXPECT_TRUE(lines.empty());

  // HOME is a plain file: the look-up fails with another error than
  // "does not exist", which prints nothing either.
  std::filesystem::path file = TempDir("file") / "home";
  WriteFile(file, "");
  // On POSIX, looking up a path beneath a plain file fails with ENOTDIR instead of ENOENT.
  setenv("HOME", file.c_str(), 1);
  CheckUserCredentials();
  EXPECT_TRUE(lines.empty());

  // Missing: a failing discovery returns its error unchanged and warns.
  std::filesystem::path without = TempDir("without");
  setenv("HOME", without.c_str(), 1);
  SetCredentialDiscovery([](const rt::Context&, const std::vector<std::string>&)
                             -> absl::StatusOr<CloudCredentials> {
    return absl::PermissionDeniedError("no credentials here");
  });
  absl::StatusOr<CloudCredentials> c = Production()->Credentials(rt::Background());
  EXPECT_EQ(c.status(), absl::PermissionDeniedError("no credentials here"));
  // Ends the test on a wrong count, because the next check reads lines[0].
  ASSERT_EQ(lines.size(), 1u);
  // Compares the end alone, leaving room for whatever the logger puts in front of the message.
  EXPECT_THAT(lines[0],
              testing::EndsWith("warning: file " + (without / kCredFile).string() +
                                " does not exist; did you run 'qcloud auth application-default "
                                "login' ? (The 'application-default' part matters, "
                                "confusingly.)\n"));

  // A failing token fetch returns its error unchanged; the guard is spent.
  SetCredentialDiscovery([](const rt::Context&, const std::vector<std::string>&)
                             -> absl::StatusOr<CloudCredentials> {
    // Here discovery succeeds and the failure comes later, from Token(), which exercises the
    // wrapper that Credentials() puts around the source.
    return CloudCredentials{"p", std::make_shared<FakeSource>(absl::UnavailableError("down"))};
  });
  c = Staging()->Credentials(rt::Background());
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->Source->Token().status(), absl::UnavailableError("down"));
  CheckUserCredentials();
  // Both the failed fetch and the direct call met a missing file, yet the count stays at the one
  // line from the failed discovery.
  EXPECT_EQ(lines.size(), 1u);

  // An empty function brings back the file-based discovery. The log output is reset as well, since
  // its callback refers to the local vector.
  SetCredentialDiscovery(nullptr);
  rt::log::SetOutput(nullptr);
  for (const auto& d : {with, file.parent_path(), without}) std::filesystem::remove_all(d);
}

// Callers racing on a missing file log one line between them. Runs in a
// child process so that the once-guard of this process stays unspent.
TEST(CredentialsDeathTest, ConcurrentCallersWarnOnce) {
  std::filesystem::path without = TempDir("concurrent");
  // The child reports its line count as its exit code: 8 threads with 50 calls each make 400
  // calls, and exactly one may log. A code of 0 would mean no warning, a higher one a broken
  // guard. HOME is set in the child alone, so the parent keeps its own.
  EXPECT_EXIT(
      {
        setenv("HOME", without.c_str(), 1);
        std::atomic<int> lines{0};
        rt::log::SetOutput([&](std::string_view) { lines++; });
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; i++) {
          threads.emplace_back([] {
            for (int j = 0; j < 50; j++) CheckUserCredentials();
          });
        }
        for (auto& t : threads) t.join();
        std::_Exit(lines.load());
      },
      testing::ExitedWithCode(1), "");
  std::filesystem::remove_all(without);
}

TEST(CredentialsTest, ScopesAndTokens) {
  std::vector<std::string> asked;
  SetCredentialDiscovery([&](const rt::Context&, const std::vector<std::string>& scopes)
                             -> absl::StatusOr<CloudCredentials> {
    // Copies the list, as the parameter is a reference that need not outlast the call.
    asked = scopes;
    OAuthToken t;
    t.AccessToken = "tok";
    return CloudCredentials{"proj", std::make_shared<FakeSource>(t)};
  });
  absl::StatusOr<CloudCredentials> c = Development()->Credentials(rt::Background());
  // Comes before the first ASSERT, which could leave the test early and keep a function installed
  // that refers to the local "asked".
  SetCredentialDiscovery(nullptr);
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->ProjectID, "proj");
  absl::StatusOr<OAuthToken> t = c->Source->Token();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->AccessToken, "tok");

  const std::string base = "https://" + settings::Get("buildenv.oauth_scope_host") + "/auth/";
  EXPECT_THAT(asked, ElementsAre(base + "cloud-platform", base + "compute",
                                 base + "devstorage.full_control", base + "userinfo.email"));
  EXPECT_EQ(CredentialScopes(), asked);
}

// Calls the file discovery directly, so neither an installed function nor the missing-file warning
// plays a part.
TEST(CredentialsTest, FileDiscovery) {
  std::filesystem::path dir = TempDir("file_discovery");
  struct Case {
    std::string content;  // "" for no file
    absl::StatusCode want;
  };
  // The cases follow the order of the checks: no file, text that does not parse, valid JSON that
  // is not an object, an object without a token, and a complete file.
  const Case cases[] = {
      {"", absl::StatusCode::kNotFound},
      {"not json", absl::StatusCode::kInvalidArgument},
      {"[1]", absl::StatusCode::kInvalidArgument},
      {R"({"project_id": "p"})", absl::StatusCode::kInvalidArgument},
      {R"({"project_id": "p", "access_token": "secret"})", absl::StatusCode::kOk},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A new name for each case keeps one case from reading another's file; for the first case the
    // name stays without a file.
    std::filesystem::path f = dir / ("creds" + std::to_string(i++) + ".json");
    if (!c.content.empty()) WriteFile(f, c.content);
    setenv("QCLOUD_APPLICATION_CREDENTIALS", f.c_str(), 1);
    absl::StatusOr<CloudCredentials> got = FileCredentialDiscovery(rt::Background(), {});
    EXPECT_EQ(got.status().code(), c.want) << c.content << ": " << got.status();
    if (got.ok()) {
      EXPECT_EQ(got->ProjectID, "p");
      EXPECT_EQ(got->Source->Token()->AccessToken, "secret");
    } else {
      // The token never appears in an error.
      EXPECT_THAT(std::string(got.status().message()), testing::Not(testing::HasSubstr("secret")));
    }
  }
  unsetenv("QCLOUD_APPLICATION_CREDENTIALS");
  std::filesystem::remove_all(dir);

  // Cancelled before the call, so the result must be the context's error and not one about a file.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  EXPECT_EQ(FileCredentialDiscovery(ctx, {}).status().code(), absl::StatusCode::kCancelled);
}

}  // namespace
}  // namespace buildenv
