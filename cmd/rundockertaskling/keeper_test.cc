// The keeper against a stand-in docker command that records its arguments
// and answers "ps" from canned files.
#include "cmd/rundockertaskling/keeper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "runtime/testing_docker.h"
#include "internal/httpdl/testing_fileserver.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace rundockertaskling {
namespace {

using httpdl::testing::FileServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using V = std::vector<std::string>;

// Answers: "ps" (the listing), "created-<name>" (a filtered listing),
// "ps-fail", "run-fail", "pull-fail" (present: that command fails).
constexpr char kDockerAnswers[] = R"(ps)
  if [ "$3" = "--filter" ]; then
    name="${4#name=}"
    if [ -f "$d/created-$name" ]; then cat "$d/created-$name"; fi
    exit 0
  fi
  if [ -f "$d/ps-fail" ]; then echo "Cannot connect to the Docker daemon" >&2; exit 1; fi
  if [ -f "$d/ps" ]; then cat "$d/ps"; fi
  exit 0;;
run)
  if [ -f "$d/run-fail" ]; then echo "Unable to find image"; exit 125; fi
  echo "0123456789abcdef"; exit 0;;
pull)
  if [ -f "$d/pull-fail" ]; then echo "pull access denied"; exit 1; fi
  exit 0;;
)";

// Gives a test its own scratch directory with the docker command, its answer files, a key file and
// the key directories. A test sets flags_ and the answers, runs Init and then checkFix in this
// process, and compares Calls(), log_ and the files left on disk.
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    std::filesystem::create_directories(dir_ + "/bin");
    std::filesystem::create_directories(dir_ + "/docker");
    ASSERT_TRUE(dockertest::WriteFakeDocker(dir_ + "/bin", kDockerAnswers).ok());
    // The old search path is saved before it is changed, because TearDown puts it back. The fake's
    // directory goes in front so that it wins over an installed docker, and the rest stays so that
    // the script still finds tools such as cat.
    old_path_ = rt::Getenv("PATH");
    ::setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
    ::setenv("FAKE_DOCKER_DIR", (dir_ + "/docker").c_str(), 1);
    // Key directories are the base plus the instance number, so instance 1 writes to "buildkey01"
    // inside the scratch directory and not under /tmp.
    settings_.emplace(settings::ScopedOverride::Values{{"rundockertaskling.key_dir_base", dir_ + "/buildkey"},
                                                       {"buildenv.objstore_public_host", "store.test.example"}});
    // The blanks and the newline around the key are deliberate: the tests expect "the-key", so
    // Init has to trim what it reads.
    ASSERT_TRUE(rt::WriteFile(dir_ + "/zubuild.key", "  the-key\n").ok());
    flags_.key = dir_ + "/zubuild.key";
    rt::log::SetOutput([this](std::string_view l) { log_ += l; });
  }
  void TearDown() override {
    // The log sink holds a pointer to this fixture, so it has to be detached before the fixture
    // and its log_ are destroyed.
    rt::log::SetOutput(nullptr);
    ::setenv("PATH", old_path_.c_str(), 1);
    settings_.reset();
  }

  // The script looks at these files on every docker call, so an answer may change between two
  // passes of one keeper. For the "-fail" answers the file's presence is what counts, and empty
  // text is enough.
  void Answer(const std::string& file, const std::string& text) {
    ASSERT_TRUE(rt::WriteFile(dir_ + "/docker/" + file, text).ok());
  }
  // The docker command lines run so far, and forget them.
  std::vector<V> Calls() {
    std::vector<V> out;
    // No log file means that docker was not run since the last call, which gives an empty list and
    // not an error.
    std::string log = rt::ReadFile(dir_ + "/docker/log").value_or("");
    // Removing the log makes the next Calls() start from here, so a test can check one pass at a
    // time.
    std::filesystem::remove(dir_ + "/docker/log");
    for (absl::string_view line : absl::StrSplit(log, '\n', absl::SkipEmpty())) {
      // Arguments are separated by tabs, so one that contains spaces, such as the --format text,
      // stays a single element.
      out.push_back(absl::StrSplit(line, '\t'));
    }
    return out;
  }
  static V PS() { return {"ps", "-a", "--format", "{{.ID}} {{.Names}} {{.Status}}"}; }
  // Docker's name filter also matches parts of names: "builder01" would list "builder010" too.
  // That is how more than one creation time can come back.
  static V Filter(const std::string& name) {
    return {"ps", "-a", "--filter", "name=" + name, "--format", "{{.CreatedAt}}"};
  }
  // Builds the exact command line expected, where order matters. The arguments in extra belong
  // between the tmpfs mount and the key variables, and the image comes last.
  V Run(const std::string& name, int k, V extra, const std::string& image = "zuorg/builder") {
    V v = {"run", "-d", "--name=" + name, "-e", "HOSTNAME=" + name, "--security-opt=seccomp=unconfined",
           "--tmpfs=/workdir:rw,exec"};
    v.insert(v.end(), extra.begin(), extra.end());
    (void)k;
    v.insert(v.end(), {"-e", "ZU_BUILD_KEY_PATH=/buildkey/zubuildkey", "-e", "ZU_BUILD_KEY_DELETE_AFTER_READ=true",
                       image});
    return v;
  }
  // Pads with one zero, so it holds for k from 1 to 9. The three-digit case is checked through
  // Keeper::keyDir itself.
  std::string KeyDir(int k) const { return dir_ + "/buildkey0" + std::to_string(k); }
  // Returns the permission bits alone, or -1 if the path cannot be examined, a value that no real
  // mode equals.
  int Mode(const std::string& p) const {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  rt::testutil::TempDir tmp_{"rundocker-test-"};
  std::string dir_, old_path_, log_;
  // Optional because the override needs dir_, which is not known until SetUp runs.
  std::optional<settings::ScopedOverride> settings_;
  Flags flags_;
};

// With no "ps" answer the host looks empty, so every instance is missing. With two CPUs per
// instance, number k is pinned to CPUs 2(k-1) to 2k-1: 0-1, 2-3 and 4-5 for the three.
TEST_F(KeeperTest, CreatesEveryMissingInstance) {
  flags_.n = 3;
  flags_.cpu = 2;
  Keeper k(flags_);
  ASSERT_TRUE(k.Init().ok());
  EXPECT_EQ(k.buildKey(), "the-key");
  ASSERT_TRUE(k.checkFix().ok());
  auto mount = [&](int i) { return V{"--memory=3g", "-v", KeyDir(i) + ":/buildkey/"}; };
  auto with = [](V a, V b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // One full listing serves the whole pass. Before each run the keeper asks again about that one
  // name, in case the container is already being created; an empty answer lets it go on.
  EXPECT_THAT(Calls(), ElementsAre(PS(), Filter("builder01"), Run("builder01", 1, with(mount(1), {"--cpuset-cpus=0-1"})),
                                   Filter("builder02"), Run("builder02", 2, with(mount(2), {"--cpuset-cpus=2-3"})),
                                   Filter("builder03"), Run("builder03", 3, with(mount(3), {"--cpuset-cpus=4-5"}))));
  for (int i = 1; i <= 3; ++i) {
    // The key is secret, so the directory and the file are closed to other users, and the file
    // holds the trimmed key without a newline.
    EXPECT_EQ(Mode(KeyDir(i)), 0700);
    EXPECT_EQ(Mode(KeyDir(i) + "/zubuildkey"), 0600);
    EXPECT_EQ(rt::ReadFile(KeyDir(i) + "/zubuildkey").value_or(""), "the-key");
  }
  EXPECT_THAT(log_, HasSubstr("Creating builder02 ..."));
  EXPECT_THAT(log_, HasSubstr("Created builder03"));

  // Three-digit numbers and the "env" flag.
  Flags f = flags_;
  // Numbers have at least two digits and grow when needed: builder01, but builder100. Init starts
  // no containers, so the large n costs nothing here.
  f.n = 100;
  f.env = "host-linux-amd64-example";
  f.memory = "";
  Keeper big(f);
  ASSERT_TRUE(big.Init().ok());
  EXPECT_EQ(big.containerName(100), "builder100");
  EXPECT_EQ(big.keyDir(100), dir_ + "/buildkey100");
}

// The listing mixes an exited and a running container of the keeper with two that lack its name
// prefix. "short line" has fewer than the three fields of a listing line and must be passed over
// without failing the pass.
TEST_F(KeeperTest, ReplacesExitedOwnContainersAndLeavesOthers) {
  flags_.n = 2;
  flags_.memory = "";
  Answer("ps",
         "aaa builder02 Exited (1) 2 minutes ago\n"
         "bbb builder01 Up 3 hours\n"
         "ccc web Exited (0) 1 hour ago\n"
         "ddd web2 Up 1 hour\n"
         "short line\n");
  Keeper k(flags_);
  ASSERT_TRUE(k.Init().ok());
  ASSERT_TRUE(k.checkFix().ok());
  // Removal goes by container ID and comes before creation, so builder02 is replaced within the
  // same pass. builder01 is up and gets no command at all, and "web" stays although it has exited.
  // The empty memory flag leaves out --memory.
  EXPECT_THAT(Calls(), ElementsAre(PS(), V{"rm", "-f", "aaa"}, Filter("builder02"),
                                   Run("builder02", 2, {"-v", KeyDir(2) + ":/buildkey/"})));
  EXPECT_THAT(log_, HasSubstr("Removed container aaa"));
}

// A container in state "Created" is neither up nor exited, so the age from the filtered listing
// decides. After ten minutes it counts as stuck and is removed by name, with no new run in that
// pass. After five seconds it is left alone. Two creation times cannot be read as one, so the
// keeper logs that and touches nothing.
TEST_F(KeeperTest, ContainersBeingCreated) {
  Answer("ps", "aaa builder01 Created\n");
  // Writes a time the way docker prints CreatedAt, in UTC and with the fraction of a second
  // dropped.
  auto ts = [](absl::Time t) { return absl::FormatTime("%Y-%m-%d %H:%M:%S +0000 UTC", t, absl::UTCTimeZone()); };
  struct {
    std::string name, created;
    V want_extra;  // after the filtered listing
    std::string want_log;
  } cases[] = {
      {"stuck", ts(absl::Now() - absl::Minutes(10)), {"rm", "-f", "builder01"},
       "Container builder01 is already being created, duration 10m"},
      // Creation times have whole seconds, so the duration seen is 5 or 6 s.
      {"young", ts(absl::Now() - absl::Seconds(5)), {}, "Container builder01 is already being created, duration "},
      {"two matches", ts(absl::Now()) + "\n" + ts(absl::Now()), {},
       "for container builder01 to time failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    Answer("created-builder01", c.created + "\n");
    Keeper k(flags_);
    ASSERT_TRUE(k.Init().ok());
    ASSERT_TRUE(k.checkFix().ok());
    std::vector<V> want = {PS(), Filter("builder01")};
    // An empty want_extra means that no further docker command may follow, not that an empty one
    // is expected.
    if (!c.want_extra.empty()) want.push_back(c.want_extra);
    EXPECT_EQ(Calls(), want);
    EXPECT_THAT(log_, HasSubstr(c.want_log));
  }
}

// Failed pulls and runs are logged but do not end the pass, so checkFix still returns OK and the
// second instance gets its turn. A failed docker ps does end it.
TEST_F(KeeperTest, DockerFailures) {
  flags_.n = 2;
  flags_.pull = true;
  Answer("run-fail", "");
  Answer("pull-fail", "");
  Keeper k(flags_);
  ASSERT_TRUE(k.Init().ok());
  ASSERT_TRUE(k.checkFix().ok());
  std::vector<V> calls = Calls();
  // One listing, then filter, pull and run for each of two instances: 1 + 2 * 3 = 7. The run at
  // index 6 shows that neither the failed pulls nor the failed first run stopped the work.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[2], (V{"pull", "zuorg/builder"}));
  EXPECT_EQ(calls[6][0], "run");
  EXPECT_THAT(log_, HasSubstr("Pulling zuorg/builder ..."));
  EXPECT_THAT(log_, HasSubstr("docker pull zuorg/builder failed: exit status 1, pull access denied"));
  EXPECT_THAT(log_, HasSubstr("Error creating builder01: exit status 125, Unable to find image"));
  EXPECT_THAT(log_, HasSubstr("Error creating builder02: "));

  Answer("ps-fail", "");
  absl::Status s = k.checkFix();
  // The script writes the daemon's complaint to standard error, and the returned error carries
  // just the exit status.
  EXPECT_EQ(s.message(), "error running docker ps: exit status 1");
  // Without a listing the keeper cannot tell what is up, so it must not start anything.
  EXPECT_EQ(Calls(), std::vector<V>{PS()});
}

// A key directory that someone else prepared (here: a link) is not used.
TEST_F(KeeperTest, KeyDirectoryMustBeOurOwn) {
  std::filesystem::create_directories(dir_ + "/elsewhere");
  // The link sits exactly where instance 1 would keep its key, and its target is a real directory.
  // A check that followed the link would accept it.
  std::filesystem::create_directory_symlink(dir_ + "/elsewhere", KeyDir(1));
  Keeper k(flags_);
  ASSERT_TRUE(k.Init().ok());
  absl::Status s = k.checkFix();
  EXPECT_THAT(std::string(s.message()), HasSubstr("is not a directory of this user"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere/zubuildkey"));
  // The filtered listing is the last command: the key file is written before docker run, so a
  // refused directory means no container is started.
  EXPECT_EQ(Calls(), (std::vector<V>{PS(), Filter("builder01")}));
}

// On an ARM server the metadata replaces much of the command line: the hostname names the
// container, a tag can supply the key, and the "staging" tag selects the bucket.
TEST_F(KeeperTest, ArmfleetServer) {
  FileServer meta;
  settings::ScopedOverride addr("rundockertaskling.armfleet_metadata_addr", meta.addr());
  flags_.env = kArmfleetHostType;
  // The key file does not exist, so the first two rounds succeed only because the key comes from a
  // tag.
  flags_.key = dir_ + "/missing.key";
  for (bool staging : {true, false}) {
    SCOPED_TRACE(staging);
    // The key is what follows "buildkey_", the host type and another underscore, here "tagkey".
    // The unrelated "other" tag must not get in the way.
    std::string tags = R"(["other", "buildkey_host-linux-arm-armfleet_tagkey")";
    if (staging) tags += R"(, "staging")";
    meta.Put("/conf", FileServer::File{.body = R"({"name": "srv-7", "hostname": "arm-host-7", "tags": )" + tags + "]}"});
    // Own containers are recognised by the hostname here, so the exited builder01 is a stranger
    // and has to survive the pass.
    Answer("ps", "aaa arm-host-7 Exited (0) 1 second ago\nbbb builder01 Exited (0) 1 second ago\n");
    Keeper k(flags_);
    ASSERT_TRUE(k.Init().ok());
    EXPECT_EQ(k.buildKey(), "tagkey");
    ASSERT_TRUE(k.checkFix().ok());
    const std::string bucket = staging ? "dev-zu-builder-data" : "zu-builder-data";
    // The image is pulled although the pull flag is off, and the default memory limit of 3g is not
    // passed on.
    EXPECT_THAT(Calls(), ElementsAre(PS(), V{"rm", "-f", "aaa"}, Filter("arm-host-7"), V{"pull", armfleetImage()},
                                     Run("arm-host-7", 1,
                                         {"-v", KeyDir(1) + ":/buildkey/", "-e", "ZU_BUILDER_ENV=host-linux-arm-armfleet",
                                          "-e",
                                          "META_TASKLING_BINARY_URL=https://store.test.example/" + bucket +
                                              "/taskling.linux-arm"},
                                         armfleetImage())));
    EXPECT_EQ(rt::ReadFile(KeyDir(1) + "/zubuildkey").value_or(""), "tagkey");
  }

  // Without the key tag the missing file is fatal; broken metadata is too.
  meta.Put("/conf", FileServer::File{.body = R"({"hostname": "arm-host-7", "tags": ["staging"]})"});
  EXPECT_THAT(std::string(Keeper(flags_).Init().message()),
              HasSubstr("error reading build key from --key=" + dir_ + "/missing.key: "));
  meta.Put("/conf", FileServer::File{.body = "{not json"});
  EXPECT_THAT(std::string(Keeper(flags_).Init().message()),
              HasSubstr("invalid JSON from armfleet metadata URL http://" + meta.addr() + "/conf?format=json: "));
  meta.Remove("/conf");
  // With the file removed the server answers 404, and the HTTP status ends the message.
  EXPECT_EQ(Keeper(flags_).Init().message(),
            "failed to get armfleet metadata from http://" + meta.addr() + "/conf?format=json: 404 Not Found");
}

TEST(ParseCreatedAtTest, Forms) {
  auto t = parseCreatedAt("2019-07-11 21:41:45 +0000 UTC");
  ASSERT_TRUE(t.ok()) << t.status();
  // Both texts name the same instant: 23:41:45 at +0200 is 21:41:45 UTC. The numeric offset
  // decides, whatever the zone's abbreviation.
  EXPECT_EQ(absl::ToUnixSeconds(*t), 1562881305);
  t = parseCreatedAt("2019-07-11 23:41:45 +0200 CEST");
  ASSERT_TRUE(t.ok()) << t.status();
  EXPECT_EQ(absl::ToUnixSeconds(*t), 1562881305);
  // Rejected are empty text, a time without a zone, the ISO form, and two lines at once, which is
  // what a filter with two matches returns.
  for (const std::string bad : {"", "2019-07-11 21:41:45", "2019-07-11T21:41:45Z",
                                "2019-07-11 21:41:45 +0000 UTC\n2019-07-11 21:41:45 +0000 UTC"}) {
    EXPECT_FALSE(parseCreatedAt(bad).ok()) << bad;
  }
}

// The program itself: start-up failures, and a single pass on EC2.
class ProgramTest : public KeeperTest {
 protected:
  // Runs the built program and returns its exit code, or -1 if it did not start or did not exit
  // normally. Settings reach it through ZU_SETTING_ variables, because overrides made in this
  // process do not carry over. Both output streams are collected in out.
  int RunProgram(V args, V env, std::string* out) {
    V argv = {rt::testutil::BinaryPath("rundockertaskling")};
    argv.insert(argv.end(), args.begin(), args.end());
    rt::Command cmd(argv);
    env.insert(env.end(), {"PATH=" + dir_ + "/bin:/usr/bin:/bin", "FAKE_DOCKER_DIR=" + dir_ + "/docker",
                           "ZU_SETTING_RUNDOCKERTASKLING_KEY_DIR_BASE=" + dir_ + "/buildkey"});
    cmd.env = env;
    rt::StringWriter w;
    cmd.stdout_writer = &w;
    cmd.stderr_writer = &w;
    auto st = cmd.Run();
    *out = w.str();
    return st.ok() && st->exited ? st->exit_code : -1;
  }
  void SetUp() override {
    // The base set-up has to come before the skip: TearDown runs for skipped tests too and
    // restores PATH from old_path_.
    KeeperTest::SetUp();
    if (::access(rt::testutil::BinaryPath("rundockertaskling").c_str(), X_OK) != 0) {
      GTEST_SKIP() << "rundockertaskling program not built";
    }
  }
};

// Bad settings end the program with status 1 and an unparsable flag with status 2, in each case
// before docker is called.
TEST_F(ProgramTest, StartUpFailures) {
  std::string out;
  EXPECT_EQ(RunProgram({"-image=", "-key=" + flags_.key}, {}, &out), 1);
  EXPECT_THAT(out, HasSubstr("docker --image is required"));
  EXPECT_EQ(RunProgram({"-key=" + dir_ + "/nokey"}, {}, &out), 1);
  EXPECT_THAT(out, HasSubstr("error reading build key from --key=" + dir_ + "/nokey: "));
  EXPECT_EQ(RunProgram({"-n=x"}, {}, &out), 2);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(ProgramTest, SinglePassOnEC2) {
  FileServer ec2;
  ec2.Put("/latest/meta-data/instance-id", FileServer::File{.body = "i-0123"});
  ec2.Put("/latest/user-data",
          FileServer::File{.body = R"({"taskling_image_url": "registry.example/agent:ec2", "taskling_name": "ec2-agent"})"});
  std::string out;
  // No key file is needed: EC2 containers publish their port instead.
  EXPECT_EQ(RunProgram({"-key=" + dir_ + "/nokey", "-n=4"}, {"ZU_SETTING_TASKLING_EC2_METADATA_URL=" + ec2.URL("")},
                       &out),
            0)
      << out;
  // The user data wins over the command line: one copy is kept despite -n=4, with the image and
  // the name from the JSON.
  EXPECT_THAT(out, HasSubstr("Started. Will keep 1 copies of registry.example/agent:ec2 running."));
  EXPECT_THAT(out, HasSubstr("Configured to run a single instance. Exiting"));
  // The container is called "ec2-agent" without an instance number, and it gets neither a key
  // mount nor a memory limit.
  EXPECT_THAT(Calls(), ElementsAre(PS(), Filter("ec2-agent"), V{"pull", "registry.example/agent:ec2"},
                                   Run("ec2-agent", 1, {"-p", "443:443"}, "registry.example/agent:ec2")));

  ec2.Put("/latest/user-data", FileServer::File{.body = "not json"});
  EXPECT_EQ(RunProgram({}, {"ZU_SETTING_TASKLING_EC2_METADATA_URL=" + ec2.URL("")}, &out), 1);
  EXPECT_THAT(out, HasSubstr("unable to unmarshal user data json: "));
}

}  // namespace
}  // namespace rundockertaskling
