/*
 * Tests the boot program from two sides. Direct calls compare arguments, environment, URLs and the
 * network probe with fixed values, while the fixture starts the built program as a process and
 * checks its exit status, log and files. Each fixture test has its own directory and local file
 * server: it publishes an agent with a digest, starts the program through one helper, then reads
 * what the script agent wrote. Request counts on the server tell a fresh download from a mere
 * check. The direct tests change environment variables and settings of the whole test process, so
 * they put them back or unset them as they go.
 */
#include "cmd/taskling/bootstub/bootstub.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/httpdl/testing_fileserver.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/format.h"
#include "runtime/digest.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_ports.h"
#include "runtime/net/testing_wait.h"
#include "runtime/process.h"
#include "runtime/testing_env.h"
#include "runtime/testing_output.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace bootstub {
namespace {

using httpdl::testing::FileServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The digest in the form the companion object holds, so a test can publish a matching one or, by
// hashing other text, a wrong one.
std::string Hex(const std::string& data) { return rt::DigestHex(rt::DigestKind::kSHA256, data); }

std::string BinDir() {
  return rt::testutil::BinaryDir() + "/bin";
}

// The AWS kinds get a work directory alone, while the reverse kinds also get the halt, type and
// coordinator flags. The host name comes from HOSTNAME for armfleet but from the kind itself for
// the rtrk machines. The arm5spacemonkey kind lacks the "host-" prefix that its reverse type
// carries. An unknown or empty kind yields no arguments.
TEST(ArgsTest, ByMachineKind) {
  const std::string coord = "--coordinator=" + ProdCoordinatorHost() + ":443";
  // Answers just the two variables the arguments may use; a lookup of another name would show up
  // as an empty value in the result.
  auto env = [](const std::string& k) -> std::string {
    if (k == "WORKDIR") return "/wd";
    if (k == "HOSTNAME") return "arm-7";
    return "";
  };
  using V = std::vector<std::string>;
  struct {
    std::string kind;
    V want;
  } cases[] = {
      {"host-linux-arm-aws", {"--workdir=/wd"}},
      {"host-linux-arm64-aws", {"--workdir=/wd"}},
      {"host-linux-ppc64le-osu", {"--halt=false", "--reverse-type=host-linux-ppc64le-osu", coord}},
      {"host-linux-ppc64le-power9-osu", {"--halt=false", "--reverse-type=host-linux-ppc64le-power9-osu", coord}},
      {"host-linux-mips64le-rtrk",
       {"--halt=false", "--reverse-type=host-linux-mips64le-rtrk", coord, "--workdir=/wd",
        "--hostname=host-linux-mips64le-rtrk"}},
      {"host-linux-arm-armfleet",
       {"--halt=false", "--reverse-type=host-linux-arm-armfleet", coord, "--hostname=arm-7"}},
      {"linux-arm-arm5spacemonkey",
       {"--halt=false", "--reverse-type=host-linux-arm5spacemonkey", coord, "--workdir=/wd"}},
      {"host-linux-mipsle-rastovi",
       {"--halt=false", "--reverse-type=host-linux-mipsle-rastovi", coord, "--workdir=/wd"}},
      {"linux-amd64", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tasklingArgs(c.kind, env), c.want) << c.kind;

  // Unset variables expand to nothing.
  auto none = [](const std::string&) { return std::string(); };
  // The flags stay in the list with an empty value, so an unset WORKDIR gives "--workdir=" and
  // does not shorten the argument list.
  EXPECT_THAT(tasklingArgs("host-linux-mips64-rtrk", none),
              ElementsAre("--halt=false", "--reverse-type=host-linux-mips64-rtrk", coord, "--workdir=",
                          "--hostname=host-linux-mips64-rtrk"));
}

TEST(EnvTest, SuperuserDefaultsAndDelays) {
  const absl::Duration net = absl::Milliseconds(1200), dl = absl::Seconds(123) + absl::Milliseconds(400);
  // An empty HOME counts as unset and is filled in where it stands, while the non-empty
  // USER=builder is kept. 123.4 seconds is written as minutes and seconds, "2m3.4s".
  EXPECT_THAT(agentEnv({"PATH=/bin", "HOME=", "USER=builder"}, true, net, dl),
              ElementsAre("PATH=/bin", "HOME=/root", "USER=builder", "ZU_BOOTSTUB_NET_DELAY=1.2s",
                          "ZU_BOOTSTUB_DL_DELAY=2m3.4s"));
  // The stale delay is overwritten at its old second place, so the result has one entry for that
  // name; the names that were missing are appended after it.
  EXPECT_THAT(agentEnv({"PATH=/bin", "ZU_BOOTSTUB_DL_DELAY=old"}, true, absl::ZeroDuration(), absl::ZeroDuration()),
              ElementsAre("PATH=/bin", "ZU_BOOTSTUB_DL_DELAY=0s", "USER=root", "HOME=/root",
                          "ZU_BOOTSTUB_NET_DELAY=0s"));
  // Without superuser rights even an empty HOME is left as it is, and no USER is added.
  EXPECT_THAT(agentEnv({"HOME="}, false, absl::ZeroDuration(), absl::ZeroDuration()),
              ElementsAre("HOME=", "ZU_BOOTSTUB_NET_DELAY=0s", "ZU_BOOTSTUB_DL_DELAY=0s"));

  // The value is cut, not rounded: 1278.9ms holds twelve whole tenths, so 1.2s remains, where
  // rounding would give 1.3s. In the same way 350ms becomes 300ms and 99ms becomes zero.
  EXPECT_EQ(prettyDuration(absl::Milliseconds(1278.9)), absl::Milliseconds(1200));
  EXPECT_EQ(prettyDuration(absl::Milliseconds(350)), absl::Milliseconds(300));
  EXPECT_EQ(prettyDuration(absl::Milliseconds(99)), absl::ZeroDuration());
}

// Walks the sources from the weakest to the strongest, adding one at a time, so each expectation
// shows that the newly set source wins over those before it. The variables are cleared first
// because the machine running the test may have them set.
TEST(URLTest, Precedence) {
  settings::ScopedOverride host("buildenv.objstore_public_host", "store.test.example");
  ::unsetenv("META_TASKLING_BINARY_URL");
  ::unsetenv("ZU_BUILDER_ENV");
  EXPECT_EQ(tasklingURL().value_or(""), "https://store.test.example/zu-builder-data/taskling.linux-amd64");
  ::setenv("ZU_BUILDER_ENV", "linux-arm-arm5spacemonkey", 1);
  EXPECT_EQ(tasklingURL().value_or(""), "https://store.test.example/zu-builder-data/taskling.linux-arm-arm5");
  ::setenv("META_TASKLING_BINARY_URL", "http://x.example/t", 1);
  // ZU_BUILDER_ENV still names the ARMv5 kind here, which proves that the explicit URL goes first.
  EXPECT_EQ(tasklingURL().value_or(""), "http://x.example/t");
  ::unsetenv("META_TASKLING_BINARY_URL");
  ::unsetenv("ZU_BUILDER_ENV");

  // On a cloud VM the instance attribute names it; without one, no guess.
  const std::string attrs = std::filesystem::temp_directory_path() / ("bootstub-attrs-" + std::to_string(getpid()));
  // Held in an optional so that the cloud settings can be withdrawn before the end of the test.
  // The process id in the file name keeps test processes running at the same time apart.
  std::optional<settings::ScopedOverride> cloud(
      std::in_place, settings::ScopedOverride::Values{{"metadata.on_cloud", "true"}, {"metadata.attributes_file", attrs}});
  ASSERT_TRUE(rt::WriteFile(attrs, "taskling-binary-url=https://store.test.example/b/taskling.x\n").ok());
  EXPECT_EQ(tasklingURL().value_or(""), "https://store.test.example/b/taskling.x");
  // The file stays readable but lacks the wanted attribute, so this covers a missing name and not
  // a missing file.
  ASSERT_TRUE(rt::WriteFile(attrs, "other=1\n").ok());
  auto u = tasklingURL();
  ASSERT_FALSE(u.ok());
  EXPECT_THAT(std::string(u.status().message()),
              HasSubstr("on QCE, but no META_TASKLING_BINARY_URL env or instance attribute \"taskling-binary-url\": "));
  std::filesystem::remove(attrs);
  cloud.reset();

  // The suffix belongs to the path: for "t?1700000000" the result is "t.sha256?1700000000".
  // Appending to the whole URL would change the query and ask for the binary again.
  EXPECT_EQ(checksumURL("https://h/b/taskling.linux-amd64"), "https://h/b/taskling.linux-amd64.sha256");
  EXPECT_EQ(checksumURL("https://h/b/t?1700000000"), "https://h/b/t.sha256?1700000000");
}

// The probe honours the proxy variables; any answer means the network is up.
TEST(NetworkTest, ProbeThroughProxy) {
  FileServer proxy;
  // Names under .invalid are reserved and do not resolve, so a successful probe of this host can
  // only have gone through the proxy.
  std::optional<settings::ScopedOverride> host(std::in_place, "coordinator_instance.prod_host", "coordinator.invalid");
  ::setenv("HTTP_PROXY", ("http://" + proxy.addr()).c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  EXPECT_TRUE(isNetworkUp());
  // A request line with the full URL is the form sent to a proxy; the direct probe at the end of
  // this test shows the bare path instead.
  EXPECT_THAT(proxy.requests(), ElementsAre("GET http://coordinator.invalid/netcheck"));
  // An exact host, a domain suffix and the wildcard each exempt the coordinator from the proxy.
  // The probe then goes direct and fails on the name that does not resolve.
  for (const char* no : {"coordinator.invalid", ".invalid", "*"}) {
    ::setenv("NO_PROXY", no, 1);
    EXPECT_FALSE(isNetworkUp()) << no;
  }
  // Still the one request from before the loop: the three failed probes did not reach the proxy,
  // so they failed by going around it.
  EXPECT_EQ(proxy.requests().size(), 1u);
  ::unsetenv("NO_PROXY");
  ::unsetenv("HTTP_PROXY");
  // Directly, a 404 counts as well.
  FileServer coord;
  // emplace destroys the old override before it makes the new one, so the two do not overlap and
  // the setting is restored in order.
  host.emplace("coordinator_instance.prod_host", coord.addr());
  EXPECT_TRUE(isNetworkUp());
  EXPECT_THAT(coord.requests(), ElementsAre("GET /netcheck"));
}

// Runs the bootstub program in a directory of its own against a local server.
class ProgramTest : public ::testing::Test {
 protected:
  // Skipping here skips the body of every test of the fixture when the program is missing. The
  // probe's answer is registered for all of them, since without a reachable coordinator the
  // program gives up before it downloads.
  void SetUp() override {
    if (BinDir().empty() || ::access((BinDir() + "/bootstub").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "bootstub program not built";
    }
    dir_ = tmp_.path();
    srv_.Put("/netcheck", FileServer::File{.status = 404});  // any answer means the network is up
  }
  void TearDown() override {
  }

  // A script agent that records its arguments and environment and exits 0.
  std::string ScriptAgent() const {
    // The agent leaves its traces in the test's own directory, by absolute path, so the files are
    // found wherever the program starts it. The script ends with env, whose status becomes the
    // agent's.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir_ + "/args\nenv > " + dir_ + "/env\n";
  }

  // Puts the binary and its companion up together. An empty digest means the true one of the body;
  // a test passes another to make the two disagree. The companion has the digest, two spaces and a
  // file name, so the program has to pick the digits out of the line.
  void Publish(const std::string& body, std::string digest = "") {
    srv_.Put("/bucket/taskling.linux-amd64", FileServer::File{.body = body});
    srv_.Put("/bucket/taskling.linux-amd64.sha256",
             FileServer::File{.body = (digest.empty() ? Hex(body) : digest) + "  taskling.linux-amd64\n"});
  }

  // The short pause keeps tests that use up all three download tries quick; the usual one is 2s.
  // StartsTheRealAgent replaces the binary's URL by its position, so that entry must stay second.
  std::vector<std::string> BaseEnv() const {
    return {"PATH=/usr/bin:/bin",
            "META_TASKLING_BINARY_URL=" + srv_.URL("/bucket/taskling.linux-amd64"),
            "ZU_SETTING_COORDINATOR_INSTANCE_PROD_HOST=" + srv_.addr(),
            "ZU_SETTING_BOOTSTUB_RETRY_PAUSE=10ms",
            "TMPDIR=" + dir_};
  }

  // Starts the program, waits for it and returns its exit status, or -1 when it did not start or
  // was ended by a signal. Both output streams land in out_, which holds the latest run alone, so
  // a test must look at it before the next call.
  int Run(std::vector<std::string> extra_env, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {BinDir() + "/bootstub"};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command cmd(argv);
    // Later entries replace earlier ones of the same name.
    std::vector<std::string> env;
    for (const std::string& e : BaseEnv()) {
      // The key keeps its "=", so an extra "PATH=/x" drops the base entry "PATH=..." while an
      // extra "PATHEXT=1" would leave it in place. Dropping the base entry leaves no pair of equal
      // names whose order could matter.
      const std::string key = e.substr(0, e.find('=') + 1);
      bool replaced = false;
      for (const std::string& x : extra_env) replaced |= absl::StartsWith(x, key);
      if (!replaced) env.push_back(e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    cmd.env = env;
    cmd.dir = dir_;
    out_.clear();
    rt::StringWriter w;
    cmd.stdout_writer = &w;
    cmd.stderr_writer = &w;
    auto st = cmd.Run();
    out_ = w.str();
    EXPECT_TRUE(st.ok()) << st.status();
    return st.ok() && st->exited ? st->exit_code : -1;
  }

  bool Exists(const std::string& rel) const { return ::access((dir_ + "/" + rel).c_str(), F_OK) == 0; }

  rt::testutil::TempDir tmp_{"bootstub-test-"};
  std::string dir_;
  FileServer srv_;
  std::string out_;
};

// The first start has no file on disk and must fetch; the second finds the file of the first, so
// both have to run in the same directory and against the same published body.
TEST_F(ProgramTest, DownloadsChecksAndRunsTheAgentThenOnlyAsksWhetherItChanged) {
  Publish(ScriptAgent());
  ASSERT_EQ(Run({"ZU_BUILDER_ENV=host-linux-mips64-rtrk", "HOME="}), 0) << out_;
  EXPECT_THAT(out_, HasSubstr("bootstub: bootstrap binary running"));
  EXPECT_THAT(out_, HasSubstr("bootstub: network up after "));
  EXPECT_THAT(out_, HasSubstr("bootstub: downloaded ./taskling.exe ("));
  EXPECT_THAT(out_, HasSubstr("bootstub: downloaded taskling in "));
  EXPECT_EQ(*rt::ReadFile(dir_ + "/args"),
            absl::StrCat("--halt=false\n--reverse-type=host-linux-mips64-rtrk\n--coordinator=", srv_.addr(),
                         ":443\n--workdir=\n--hostname=host-linux-mips64-rtrk\n"));
  std::vector<std::string> env = absl::StrSplit(*rt::ReadFile(dir_ + "/env"), '\n');
  // The empty HOME passed in is replaced and USER is added, which the program does for the
  // superuser; these expectations need the test to run as root.
  EXPECT_THAT(env, ::testing::Contains("HOME=/root"));
  EXPECT_THAT(env, ::testing::Contains("USER=root"));
  EXPECT_THAT(env, ::testing::Contains(::testing::StartsWith("ZU_BOOTSTUB_NET_DELAY=")));
  EXPECT_THAT(env, ::testing::Contains(::testing::StartsWith("ZU_BOOTSTUB_DL_DELAY=")));
  EXPECT_THAT(env, Not(::testing::Contains("HOME=")));
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/taskling.exe").c_str(), &st), 0);
  // The served file carries no mode, so the program itself has to make the binary executable
  // before it can start it.
  EXPECT_EQ(st.st_mode & 0777, 0755);

  // Second start: the binary has not changed, so only a HEAD goes out.
  const int gets = srv_.gets(), heads = srv_.heads();
  // Removing the file makes sure that the one read at the end was written by the second start; the
  // assertion also fails if the first had left none.
  ASSERT_TRUE(std::filesystem::remove(dir_ + "/args"));
  ASSERT_EQ(Run({}), 0) << out_;
  EXPECT_EQ(srv_.gets(), gets + 1);  // the network probe only
  EXPECT_EQ(srv_.heads(), heads + 1);
  // The HEAD is the last request, so without a configured digest the companion is not fetched
  // again for a copy that is kept.
  EXPECT_EQ(srv_.requests().back(), "HEAD /bucket/taskling.linux-amd64");
  // With no arguments, the shell's printf still applies its format once, with an empty string,
  // which leaves a single newline.
  EXPECT_EQ(*rt::ReadFile(dir_ + "/args"), "\n");  // no arguments
}

// A download that is short, unexpected or unverifiable is never run, and
// an earlier good copy is not lost.
TEST_F(ProgramTest, RefusedDownloadsAreNeverRun) {
  // A complete copy of this script creates "ran" when it runs, so the absence of that file shows
  // that no such copy was started.
  const std::string good = ScriptAgent() + "touch " + dir_ + "/ran\n";
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string want;
  };
  // Each case breaks one condition and leaves the rest in order. In the first, the companion still
  // holds the digest of the full body, yet the expected text is the copy error: the short length
  // is noticed before a digest is compared. The cut at 20 bytes falls inside the printf format,
  // ten bytes after the first line.
  std::vector<Case> cases = {
      {"truncated",
       [&] {
         Publish(good);
         srv_.Put("/bucket/taskling.linux-amd64", FileServer::File{.body = good, .truncate_to = 20});
       },
       "error copying"},
      {"digest differs", [&] { Publish(good + "echo evil\n", Hex(good)); }, "SHA-256 of "},
      {"no published digest",
       [&] {
         Publish(good + "#\n");
         srv_.Remove("/bucket/taskling.linux-amd64.sha256");
       },
       "was 404 Not Found"},
      {"no Last-Modified",
       [&] {
         Publish(good + "##\n");
         srv_.Put("/bucket/taskling.linux-amd64", FileServer::File{.body = good + "##\n", .no_last_modified = true});
       },
       "invalid or missing Last-Modified header \"\""},
  };
  // A good copy from an earlier start.
  ASSERT_TRUE(rt::WriteFile(dir_ + "/taskling.exe", "previous agent", 0755).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    EXPECT_EQ(Run({}), 1) << out_;
    // Reaching the third try shows that a refused download is tried again like other failures
    // before the program gives up with status 1.
    EXPECT_THAT(out_, HasSubstr("try 3/3 download failure: "));
    EXPECT_THAT(out_, HasSubstr("bootstub: Downloading " + srv_.URL("/bucket/taskling.linux-amd64") + ": "));
    EXPECT_THAT(out_, HasSubstr(c.want));
    EXPECT_FALSE(Exists("ran"));
    // Neither a partial nor a refused download may stay behind under the temporary name.
    EXPECT_FALSE(Exists("taskling.exe.tmp"));
    EXPECT_EQ(rt::ReadFile(dir_ + "/taskling.exe").value_or(""), "previous agent");
  }
}

// With no companion published, the setting is the sole source of the digest, so the successful run
// shows that the companion is not needed once the setting is there.
TEST_F(ProgramTest, ConfiguredDigest) {
  const std::string body = ScriptAgent();
  srv_.Put("/bucket/taskling.linux-amd64", FileServer::File{.body = body});  // no companion
  EXPECT_EQ(Run({"ZU_SETTING_BOOTSTUB_TASKLING_SHA256=" + Hex("something else")}), 1) << out_;
  EXPECT_FALSE(Exists("taskling.exe"));
  EXPECT_EQ(Run({"ZU_SETTING_BOOTSTUB_TASKLING_SHA256=" + Hex(body)}), 0) << out_;
  EXPECT_TRUE(Exists("args"));

  // A copy that is current on the server but not the configured one is
  // dropped and fetched again, and still not run when it does not match.
  std::filesystem::remove(dir_ + "/args");
  const int gets = srv_.gets();
  EXPECT_EQ(Run({"ZU_SETTING_BOOTSTUB_TASKLING_SHA256=" + Hex("a newer agent")}), 1) << out_;
  EXPECT_FALSE(Exists("args"));
  EXPECT_FALSE(Exists("taskling.exe"));
  // One GET is the network probe; more than one means that the binary was fetched again and not
  // merely asked about with a HEAD.
  EXPECT_GT(srv_.gets(), gets + 1);
}

// The agent's own status, 3, appears in the log alone; the boot program ends with 1 as for its
// other failures.
TEST_F(ProgramTest, AgentFailureIsReported) {
  Publish("#!/bin/sh\nexit 3\n");
  EXPECT_EQ(Run({}), 1);
  EXPECT_THAT(out_, HasSubstr("bootstub: Error running taskling: exit status 3"));
}

TEST_F(ProgramTest, NoNetwork) {
  // A port nothing listens on.
  std::string dead = rt::testutil::FreeLoopbackAddr();
  ASSERT_FALSE(dead.empty());
  absl::Time t0 = absl::Now();
  // The override moves just the coordinator. The binary's URL still points at the live server, so
  // a download attempted in spite of the failed wait would show up there.
  EXPECT_EQ(Run({"ZU_SETTING_COORDINATOR_INSTANCE_PROD_HOST=" + dead}, {"--network-wait=2s"}), 1);
  EXPECT_GE(absl::Now() - t0, absl::Seconds(2));
  EXPECT_THAT(out_, HasSubstr("bootstub: waiting for network."));
  EXPECT_THAT(out_, HasSubstr("bootstub: network still down for "));
  EXPECT_THAT(out_, HasSubstr("bootstub: gave up waiting for network"));
  EXPECT_THAT(out_, HasSubstr("bootstub: network didn't become reachable"));
  // Logged at the first failure, then not again within 5 seconds.
  std::vector<std::string> parts = absl::StrSplit(out_, "network still down");
  // One occurrence splits the log into two parts. Probes go out once a second, so a wait of 2s has
  // several failures but just one such line.
  EXPECT_EQ(parts.size(), 2u) << out_;
  EXPECT_EQ(srv_.heads(), 0);
}

TEST_F(ProgramTest, UntarMode) {
  // A gzip-compressed archive of one file, made with the system's tar.
  std::filesystem::create_directories(dir_ + "/src/sub");
  ASSERT_TRUE(rt::WriteFile(dir_ + "/src/sub/f.txt", "hello").ok());
  rt::Command tar({"tar", "-czf", dir_ + "/a.tgz", "-C", dir_ + "/src", "sub/f.txt"});
  std::string out;
  ASSERT_TRUE(tar.CombinedOutput(&out).ok()) << out;
  std::filesystem::create_directories(dir_ + "/dst");

  EXPECT_EQ(Run({}, {"--untar-file=" + dir_ + "/a.tgz", "--untar-dest-dir=" + dir_ + "/dst"}), 0) << out_;
  EXPECT_EQ(rt::ReadFile(dir_ + "/dst/sub/f.txt").value_or(""), "hello");
  EXPECT_THAT(out_, HasSubstr("done untarring; exiting"));
  // Extraction ends the program before the network probe, so the server sees no request at all.
  EXPECT_EQ(srv_.gets() + srv_.heads(), 0);

  // These arguments use a single dash and a separate value, unlike the run above, so both
  // spellings of a flag are covered. The destinations are in turn missing, a file and a path that
  // does not exist; the last case has a good destination but plain text as its archive.
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-untar-file", dir_ + "/a.tgz"}, "--untar-dest-dir must not be empty"},
      {{"-untar-file", dir_ + "/a.tgz", "-untar-dest-dir", dir_ + "/a.tgz"}, "not a directory."},
      {{"-untar-file", dir_ + "/a.tgz", "-untar-dest-dir", dir_ + "/nope"}, "no such file or directory"},
      {{"-untar-file", dir_ + "/src/sub/f.txt", "-untar-dest-dir", dir_ + "/dst"},
       "requires gzip-compressed body"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run({}, c.args), 1) << absl::StrJoin(c.args, " ");
    EXPECT_THAT(out_, HasSubstr(c.want));
  }
  // A malformed flag has a status of its own, apart from the 1 of a failed run.
  EXPECT_EQ(Run({}, {"-network-wait=bogus"}), 2);
}

// The real agent, published in the embedded object store and downloaded
// through the store's public server, is started; a second start only asks
// whether it changed.
TEST_F(ProgramTest, StartsTheRealAgent) {
  auto bin = rt::ReadFile(BinDir() + "/taskling");
  if (!bin.ok()) GTEST_SKIP() << "taskling program not built";
  // Outside the cloud the agent listens on localhost:5936.
  if (rt::net::Dial(rt::Background(), "tcp", "127.0.0.1:5936").ok()) GTEST_SKIP() << "port 5936 is in use";

  auto store = platform::objstore::OpenLocal(dir_ + "/store");
  ASSERT_TRUE(store.ok()) << store.status();
  // The assertions in here leave the lambda and not the test, which goes on after a failed upload
  // with the failure recorded. The objects must be publicly readable because the program sends no
  // credentials.
  auto put = [&](const std::string& name, const std::string& data) {
    platform::objstore::WriterOptions o;
    o.public_read = true;
    auto w = (*store)->NewWriter(rt::Background(), "zu-builder-data", name, o);
    ASSERT_TRUE(w.ok()) << w.status();
    ASSERT_TRUE((*w)->Write(data).ok());
    ASSERT_TRUE((*w)->Close().ok());
  };
  put("taskling.linux-amd64", *bin);
  // Here the companion is the bare digest without a file name, the other form the program has to
  // accept.
  put("taskling.linux-amd64.sha256", Hex(*bin));
  absl::Mutex mu;
  std::vector<std::string> seen;  // methods of the requests for the binary
  rt::http::Handler public_handler = platform::objstore::PublicHandler(*store);
  rt::http::Server pub([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    {
      // Requests are handled outside the test's own task, so the list is guarded. Requests for the
      // companion have another path and are left out of it.
      absl::MutexLock l(&mu);
      if (r.url.path == "/zu-builder-data/taskling.linux-amd64") seen.push_back(r.method);
    }
    public_handler(w, r);
  });
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  const std::string url = "http://" + (*l)->Addr() + "/zu-builder-data/taskling.linux-amd64";
  rt::TaskGroup serving;
  EXPECT_TRUE(serving.Spawn([&pub, l = std::shared_ptr<rt::net::Listener>(std::move(*l))]() mutable {
    pub.ServeShared(l).IgnoreError();
  }).ok());

  // One start of the boot program, up to the agent's answer on its status page; returns that
  // answer, or an empty string when the program or the agent did not come up.
  auto start_and_ask = [&](std::string* log) {
    rt::Command cmd({BinDir() + "/bootstub"});
    std::vector<std::string> env = BaseEnv();
    // Replaces the second entry of BaseEnv. The coordinator still points at the fixture's server,
    // which answers the network probe.
    env[1] = "META_TASKLING_BINARY_URL=" + url;
    cmd.env = env;
    cmd.dir = dir_;
    // Child processes inherit the group, so the boot program and the agent it starts are together
    // in one that is not the test's.
    cmd.new_process_group = true;
    rt::testutil::OutputRecorder w;
    cmd.stdout_writer = &w;
    cmd.stderr_writer = &w;
    std::string status;
    if (!cmd.Start().ok()) return status;
    // The agent the boot program starts says nothing when it listens.
    if (rt::testutil::WaitUntilAccepting("127.0.0.1:5936", absl::Seconds(20))) {
      auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(2));
      auto resp = rt::http::DefaultClient().Get(ctx, "http://127.0.0.1:5936/status");
      if (resp.ok()) status = (*resp)->ReadBody().value_or("");
      cancel();
      // The boot program passes the agent's output on from a task of its
      // own: what the agent wrote before it listened may still be on its way.
      w.WaitForText("taskling starting.");
    }
    // The agent does not end by itself. It has to be gone before the next start, which needs the
    // same port.
    cmd.Kill().IgnoreError();
    cmd.Wait().IgnoreError();
    *log = w.Text();
    return status;
  };
  std::string log;
  EXPECT_THAT(start_and_ask(&log), HasSubstr("25")) << log;
  EXPECT_THAT(log, HasSubstr("taskling starting."));
  EXPECT_EQ(*rt::ReadFile(dir_ + "/taskling.exe"), *bin);
  {
    absl::MutexLock l(&mu);
    // A HEAD goes out first even though there is no file on disk yet, and the GET follows.
    EXPECT_THAT(seen, ElementsAre("HEAD", "GET"));
  }
  EXPECT_THAT(start_and_ask(&log), HasSubstr("25")) << log;
  {
    absl::MutexLock l(&mu);
    EXPECT_THAT(seen, ElementsAre("HEAD", "GET", "HEAD"));
  }
  // The handler refers to the list, the mutex and the store, so serving has to end before these
  // locals go away.
  pub.Close();
  serving.Wait();
}

}  // namespace
}  // namespace bootstub
