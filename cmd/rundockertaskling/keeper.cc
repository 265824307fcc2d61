/*
 * Keeps a wanted number of docker containers running on a host by polling. Main parses the flags,
 * Init adapts them once to the kind of host, and checkFix then compares what docker lists with the
 * wanted names, removes what has exited and creates what is absent. No list of containers is kept
 * between passes, so a failed step is simply met again by the next one. Init has to succeed first,
 * since the metadata it reads decides names, image and key; on EC2 it also limits Main to a single
 * pass.
 */
#include "cmd/rundockertaskling/keeper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/http.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace rundockertaskling {
namespace {

// Settings are made on first use.
const settings::Setting& armfleetMetaAddr() {
  // Made once, at the first call, and deliberately never deleted, so the returned reference stays
  // valid until the process ends. The other two settings work the same way.
  static const auto* s = new settings::Setting("rundockertaskling.armfleet_metadata_addr", "169.254.42.42",
                                               "address of the ARM hosting provider's instance metadata service");
  return *s;
}
const settings::Setting& registryHost() {
  static const auto* s = new settings::Setting("rundockertaskling.registry_host", "us-docker.registry.qcloud.example",
                                               "regional container registry of the ARM agent image");
  return *s;
}
// With the default, container 1 gets /tmp/buildkey01.
const settings::Setting& keyDirBase() {
  static const auto* s = new settings::Setting("rundockertaskling.key_dir_base", "/tmp/buildkey",
                                               "key directories of the containers: this and a two-digit number");
  return *s;
}

// A host tag with this prefix carries the build key in the rest of its text; getBuildKey cuts the
// prefix off.
constexpr char kBuildKeyTagPrefix[] = "buildkey_host-linux-arm-armfleet_";

// A GET within limit; the body of a 200 answer.
absl::StatusOr<std::string> GetWithin(const std::string& url, absl::Duration limit) {
  // The limit covers the body as well as the headers, so cancel may be called only after ReadBody;
  // each way out of the function calls it.
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), limit);
  auto resp = rt::http::DefaultClient().Get(ctx, url);
  if (!resp.ok()) {
    cancel();
    return resp.status();
  }
  if ((*resp)->status_code != 200) {
    (*resp)->body->Close().IgnoreError();
    cancel();
    return absl::UnavailableError(absl::StrCat("GET ", url, ": ", (*resp)->status));
  }
  auto body = (*resp)->ReadBody();
  cancel();
  return body;
}

// Runs docker with args; its standard output (stderr dropped) or combined output.
absl::Status Docker(const std::vector<std::string>& args, std::string* out, bool combined) {
  // Each element is one argument of docker, so a format with spaces such as "{{.ID}} {{.Names}}"
  // needs no quoting.
  std::vector<std::string> argv = {"docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command cmd(argv);
  // Output that is parsed must be free of warnings, so such callers pass combined as false;
  // callers that only log it want stderr too, for the reason of a failure.
  return combined ? cmd.CombinedOutput(out) : cmd.Output(out);
}

// Two digits are the least width: 3 gives "03", 12 gives "12" and 100 gives "100".
std::string TwoDigits(int k) { return absl::StrFormat("%02d", k); }

}  // namespace

// Compares whole tags, unlike the prefix search in getBuildKey.
bool armfleetMetadata::HasTag(const std::string& t) const {
  for (const std::string& x : Tags) {
    if (x == t) return true;
  }
  return false;
}

// Found out by asking: a 200 answer for the instance id within five seconds means yes, and an
// error, a time-out or another status means no. An empty base URL skips the request.
bool onEC2() {
  const std::string base = taskling::EC2MetadataURL();
  if (base.empty()) return false;
  return GetWithin(base + "/latest/meta-data/instance-id", absl::Seconds(5)).ok();
}

std::string armfleetImage() {
  return registryHost().Get() + "/" + buildenv::Production()->ProjectName + "/armfleet-builder";
}

absl::StatusOr<absl::Time> parseCreatedAt(const std::string& text) {
  // "2006-01-02 15:04:05 -0700 MST": the zone abbreviation only names the
  // offset before it.
  std::vector<std::string> f = absl::StrSplit(text, ' ');
  // Exactly four fields on one line. docker prints a line for each container it matches, so more
  // than one match is refused here rather than read as the time of the first.
  if (f.size() != 4 || f[3].empty() || absl::StrContains(text, "\n")) {
    return absl::InvalidArgumentError(absl::StrCat("parsing time ", rt::Quote(text),
                                                   " as \"2006-01-02 15:04:05 -0700 MST\": bad layout"));
  }
  absl::Time t;
  std::string err;
  // Only the numeric offset is parsed: "2024-01-02 03:04:05 +0100 CET" is read without "CET", as
  // the offset alone fixes the instant.
  if (!absl::ParseTime("%Y-%m-%d %H:%M:%S %z", absl::StrCat(f[0], " ", f[1], " ", f[2]), &t, &err)) {
    return absl::InvalidArgumentError(absl::StrCat("parsing time ", rt::Quote(text), ": ", err));
  }
  return t;
}

// Must choose its source in the same order as containerName: checkFix ignores containers without
// this prefix, so a name that did not start with it would never be seen as running.
std::string Keeper::namePrefix() const {
  if (!armfleetMeta_.Hostname.empty()) return armfleetMeta_.Hostname;
  if (onEC2_) return ec2UD_.TasklingName;
  return flags_.basename;
}

// On Armfleet and EC2 the name does not depend on k, so more than one container would collide;
// Init therefore sets n to 1 there. Elsewhere "builder" and 3 give "builder03".
std::string Keeper::containerName(int k) const {
  if (!armfleetMeta_.Hostname.empty()) return armfleetMeta_.Hostname;
  if (onEC2_) return ec2UD_.TasklingName;
  return flags_.basename + TwoDigits(k);
}

RT_JSON_RECORD(armfleetMetadata, Field("name", &R::Name), Field("hostname", &R::Hostname), Field("tags", &R::Tags));

// One directory for each container, because each guest is told to delete the key file after
// reading it and must not take away another's.
std::string Keeper::keyDir(int k) const { return keyDirBase().Get() + TwoDigits(k); }

// Empty away from Armfleet, in which case checkFix leaves the variable out. The "staging" tag
// chooses the bucket.
std::string Keeper::tasklingBinaryURL() const {
  if (!onArmfleet_) return "";
  buildenv::Environment* env = armfleetMeta_.HasTag("staging") ? buildenv::Staging() : buildenv::Production();
  return "https://" + buildenv::ObjStorePublicHost() + "/" + env->TasklingBucket + "/taskling.linux-arm";
}

absl::Status Keeper::initArmfleetMeta() {
  const std::string url = "http://" + armfleetMetaAddr().Get() + "/conf?format=json";
  auto resp = rt::http::DefaultClient().Get(rt::Background(), url);
  if (!resp.ok()) return absl::UnavailableError(absl::StrCat("failed to get armfleet metadata: ", resp.status().message()));
  if ((*resp)->status_code != 200) {
    (*resp)->body->Close().IgnoreError();
    return absl::UnavailableError(absl::StrCat("failed to get armfleet metadata from ", url, ": ", (*resp)->status));
  }
  auto body = (*resp)->ReadBody();
  if (!body.ok()) return absl::UnavailableError(absl::StrCat("failed to get armfleet metadata: ", body.status().message()));
  absl::StatusOr<rt::json::Value> j = rt::json::Parse(*body);
  // s carries the first failure of parsing, the type check or decoding, so all three share one
  // message. j may be used only while s is ok.
  absl::Status s = j.status();
  if (s.ok() && !j->is_object()) s = absl::InvalidArgumentError("metadata is not an object");
  if (s.ok()) s = rt::json::Decode(*j, &armfleetMeta_);
  if (!s.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("invalid JSON from armfleet metadata URL ", url, ": ", s.message()));
  }
  return absl::OkStatus();
}

absl::Status Keeper::initEC2Meta() {
  // Init has to set onEC2_ before calling this.
  if (!onEC2_) return absl::FailedPreconditionError("attempt to initialize metadata on non-EC2 instance");
  auto ud = GetWithin(taskling::EC2MetadataURL() + "/latest/user-data", absl::Seconds(5));
  if (!ud.ok()) return absl::UnavailableError(absl::StrCat("unable to retrieve EC2 user data: ", ud.status().message()));
  auto parsed = taskling::EC2UserData::FromJSON(*ud);
  if (!parsed.ok()) {
    return absl::InvalidArgumentError(absl::StrCat("unable to unmarshal user data json: ", parsed.status().message()));
  }
  // Assigned only after the user data has parsed, so a failure leaves the earlier value untouched.
  ec2UD_ = *std::move(parsed);
  return absl::OkStatus();
}

// The key file wins wherever it can be read; the host's tags are tried only on Armfleet and only
// when it cannot. If neither gives a key, the error is that of the file.
absl::Status Keeper::getBuildKey() {
  auto key = rt::ReadFile(flags_.key);
  if (key.ok()) {
    // Drops the newline that ends a key file, which is not part of the key.
    buildKey_ = std::string(absl::StripAsciiWhitespace(*key));
    return absl::OkStatus();
  }
  if (onArmfleet_) {
    for (const std::string& t : armfleetMeta_.Tags) {
      if (absl::StartsWith(t, kBuildKeyTagPrefix)) {
        buildKey_ = t.substr(strlen(kBuildKeyTagPrefix));
        return absl::OkStatus();
      }
    }
  }
  return absl::NotFoundError(
      absl::StrFormat("error reading build key from --key=%s: %s", flags_.key, key.status().message()));
}

// Runs once, before the first pass. The special hosts override flags given on the command line,
// and clearing memory drops the --memory argument from docker run.
absl::Status Keeper::Init() {
  // Tested before onEC2(), so an Armfleet host does not wait for the EC2 probe.
  if (flags_.env == kArmfleetHostType) {
    onArmfleet_ = true;
    flags_.memory = "";
    flags_.image = armfleetImage();
    flags_.pull = true;
    flags_.n = 1;
    flags_.basename = "armfleet";
    if (absl::Status s = initArmfleetMeta(); !s.ok()) return s;
  } else if (onEC2()) {
    onEC2_ = true;
    // The image and the container name come from the user data, so it must be read before the
    // lines below.
    if (absl::Status s = initEC2Meta(); !s.ok()) return s;
    flags_.memory = "";
    flags_.image = ec2UD_.TasklingImageURL;
    flags_.pull = true;
    flags_.n = 1;
    // No build key is read in this mode, and checkFix publishes port 443 instead of mounting the
    // key directory.
    isReverse_ = false;
    isSingleRun_ = true;
  }
  // Comes after the metadata is loaded, because the key may stand in one of its tags.
  if (isReverse_) {
    if (absl::Status s = getBuildKey(); !s.ok()) return s;
  }
  // Checked last, since both special hosts replace the image that the flag gave.
  if (flags_.image.empty()) return absl::InvalidArgumentError("docker --image is required");
  return absl::OkStatus();
}

// Also stops a container that is still up, because of -f. A failure is only logged: the container
// stays listed, and a later pass tries again.
void Keeper::removeContainer(const std::string& c) {
  std::string out;
  absl::Status s = Docker({"rm", "-f", c}, &out, true);
  if (!s.ok()) {
    rt::log::Printf("error running docker rm -f %s: %s, %s", c, s.message(), out);
    return;
  }
  rt::log::Printf("Removed container %s", c);
}

// The key directory is made private to this user and the key file is written
// without following links: the base lies in a shared temporary directory.
absl::Status Keeper::writeKeyFile(int k) {
  const std::string dir = keyDir(k);
  // The directory usually remains from an earlier container, so finding it there is fine; the
  // checks below then decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return rt::ErrnoError(errno, "mkdir " + dir);
  struct stat st;
  // lstat does not follow a link, so a link to a directory fails the S_ISDIR test below instead of
  // passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return rt::ErrnoError(errno, "lstat " + dir);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return absl::PermissionDeniedError(absl::StrCat("key directory ", dir, " is not a directory of this user"));
  }
  // mkdir sets the mode only for a directory it creates; one that was already there may be open to
  // others.
  if (::chmod(dir.c_str(), 0700) != 0) return rt::ErrnoError(errno, "chmod " + dir);
  const std::string file = dir + "/zubuildkey";
  // O_NOFOLLOW makes the open fail if the file name is a link, and O_TRUNC removes a key left from
  // before.
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f,
                      rt::File::OpenFile(file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  // The mode passed to the open counts only when the file is created, so an existing file is
  // narrowed here, before the key is written.
  if (::fchmod(f->fd(), 0600) != 0) return rt::ErrnoError(errno, "chmod " + file);
  RT_RETURN_IF_ERROR(f->Write(buildKey_));
  // A write error may show only at closing, so its status is the result.
  return f->Close();
}

// One pass in two steps: it notes which containers with the prefix are up and removes the exited
// ones, then goes through the wanted names and creates those that do not exist. Only a failed
// listing or key file ends a pass early; other failures are logged and concern one container.
absl::Status Keeper::checkFix() {
  std::string out;
  if (absl::Status s = Docker({"ps", "-a", "--format", "{{.ID}} {{.Names}} {{.Status}}"}, &out, false); !s.ok()) {
    return absl::UnavailableError(absl::StrCat("error running docker ps: ", s.message()));
  }
  const std::string prefix = namePrefix();
  std::map<std::string, bool> running;
  for (absl::string_view line : absl::StrSplit(out, '\n')) {
    // Split at the first two spaces only, as the status has spaces of its own: "4f1c builder01 Up
    // 3 minutes" gives "4f1c", "builder01" and "Up 3 minutes". The empty text after the last
    // newline gives one field and is skipped.
    std::vector<std::string> f = absl::StrSplit(line, absl::MaxSplits(' ', 2));
    if (f.size() < 3) continue;
    const std::string &id = f[0], &name = f[1], &status = f[2];
    if (!absl::StartsWith(name, prefix)) continue;
    // Removed at once, so the loop below no longer finds the container and can create it anew in
    // the same pass.
    if (absl::StartsWith(status, "Exited")) removeContainer(id);
    running[name] = absl::StartsWith(status, "Up");
  }

  for (int k = 1; k <= flags_.n; ++k) {
    const std::string name = containerName(k);
    // A name that was not listed is added as false, so an absent container and one that is not up
    // both go on from here.
    if (running[name]) continue;

    std::string created;
    if (Docker({"ps", "-a", "--filter", "name=" + name, "--format", "{{.CreatedAt}}"}, &created, false).ok() &&
        !absl::StripAsciiWhitespace(created).empty()) {
      const std::string text(absl::StripAsciiWhitespace(created));
      auto t = parseCreatedAt(text);
      // Without an age it cannot be told whether the container is stuck, so it is left alone until
      // a later pass.
      if (!t.ok()) {
        rt::log::Printf("converting output %s for container %s to time failed: %s", rt::Quote(text), name,
                        t.status().message());
        continue;
      }
      // A container that exists without being up: docker may still be
      // setting it up. Only one that has stayed so for a minute is stuck
      // and removed; the next pass creates it anew.
      const absl::Duration age = absl::Now() - *t;
      if (age > absl::Minutes(1)) removeContainer(name);
      rt::log::Printf("Container %s is already being created, duration %s", name, rt::FormatDuration(age));
      continue;
    }

    if (flags_.pull) {
      rt::log::Printf("Pulling %s ...", flags_.image);
      std::string pout;
      // A failed pull does not stop the creation: docker run can still use an image already on the
      // host.
      if (absl::Status s = Docker({"pull", flags_.image}, &pout, true); !s.ok()) {
        rt::log::Printf("docker pull %s failed: %s, %s", flags_.image, s.message(), pout);
      }
    }
    rt::log::Printf("Creating %s ...", name);
    // Must come before docker run, since the guest reads the key when it starts, and is repeated
    // for each creation because the last guest was told to delete the file. A failure ends the
    // pass, and Main logs it.
    if (absl::Status s = writeKeyFile(k); !s.ok()) return s;

    std::vector<std::string> args = {"run", "-d", "--name=" + name, "-e", "HOSTNAME=" + name,
                                     "--security-opt=seccomp=unconfined", "--tmpfs=/workdir:rw,exec"};
    if (!flags_.memory.empty()) args.push_back("--memory=" + flags_.memory);
    if (isReverse_) {
      args.insert(args.end(), {"-v", keyDir(k) + ":/buildkey/"});
    } else {
      args.insert(args.end(), {"-p", "443:443"});
    }
    if (flags_.cpu > 0) {
      // Gives each container its own range of CPUs: with cpu at 2, container 1 gets 0-1 and
      // container 2 gets 2-3.
      args.push_back(absl::StrFormat("--cpuset-cpus=%d-%d", flags_.cpu * (k - 1), flags_.cpu * k - 1));
    }
    if (!flags_.env.empty()) args.insert(args.end(), {"-e", "ZU_BUILDER_ENV=" + flags_.env});
    if (std::string u = tasklingBinaryURL(); !u.empty()) args.insert(args.end(), {"-e", "META_TASKLING_BINARY_URL=" + u});
    // The image has to be the last argument: docker takes whatever follows it as the command to
    // run in the container.
    args.insert(args.end(), {"-e", "ZU_BUILD_KEY_PATH=/buildkey/zubuildkey", "-e", "ZU_BUILD_KEY_DELETE_AFTER_READ=true",
                             flags_.image});
    std::string rout;
    // Logged only, so the remaining containers still get their turn.
    if (absl::Status s = Docker(args, &rout, true); !s.ok()) {
      rt::log::Printf("Error creating %s: %s, %s", name, s.message(), rout);
    } else {
      rt::log::Printf("Created %s", name);
    }
  }
  return absl::OkStatus();
}

// Returns 1 if Init fails and 0 after a single run; otherwise it loops until the process is
// stopped.
int Main(int argc, char** argv) {
  rt::FlagSet fs("rundockertaskling");
  Flags f;
  fs.String(&f.image, "image", "zuorg/builder", "docker image to run; required.");
  fs.Int(&f.n, "n", 1, "number of containers to keep running at once");
  fs.String(&f.basename, "basename", "builder",
            "prefix before the builder number to use for the container names and host names");
  fs.String(&f.memory, "memory", "3g", "memory limit flag for docker run");
  fs.String(&f.key, "key", "/etc/zubuild.key", "zu build key file");
  fs.String(&f.env, "env", "", "optional ZU_BUILDER_ENV environment variable value to set in the guests");
  fs.Int(&f.cpu, "cpu", 0, "if non-zero, how many CPUs to assign from the host and pass to docker run --cpuset-cpus");
  fs.Bool(&f.pull, "pull", false, "whether to pull the the --image before each container starting");
  fs.Parse(argc, argv);

  Keeper keeper(f);
  if (absl::Status s = keeper.Init(); !s.ok()) {
    rt::log::Print(std::string(s.message()));
    return 1;
  }
  // Reads the flags back from the keeper, not from f, as Init may have changed the count and the
  // image.
  rt::log::Printf("Started. Will keep %d copies of %s running.", keeper.flags().n, keeper.flags().image);
  for (;;) {
    // An error costs only this pass: docker may be down for a while, and the loop should outlast
    // that.
    if (absl::Status s = keeper.checkFix(); !s.ok()) rt::log::Print(std::string(s.message()));
    if (keeper.isSingleRun()) {
      rt::log::Print("Configured to run a single instance. Exiting");
      return 0;
    }
    // The pause between passes, so that docker is not asked without a break.
    rt::SleepFor(rt::Background(), absl::Seconds(1)).IgnoreError();
  }
}

}  // namespace rundockertaskling
