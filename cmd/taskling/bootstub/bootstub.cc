/*
 * Fetches the agent binary, checks its SHA-256 digest and runs it as a child process; given
 * --untar-file, it unpacks that one archive and exits instead. Main goes strictly in order: wait
 * for the network, settle the URL, download with retries, make the file executable, run it. The
 * builder environment's name decides the agent's arguments, and the two delays measured on the way
 * reach the agent through its environment. A failed step is logged and ends the process with
 * status 1.
 */
#include "cmd/taskling/bootstub/bootstub.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "coordinator_instance.h"
#include "envutil/envutil.h"
#include "internal/httpdl/httpdl.h"
#include "internal/untar/untar.h"
#include "platform/metadata/metadata.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/digest.h"
#include "runtime/http/client.h"
#include "runtime/http/http.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/stdio.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace bootstub {

// Optional hooks: Main tests each one before calling it, so either may stay empty. To have an
// effect on the first log lines, the first must be set before Main is called.
std::function<void()> configureSerialLogOutput;
std::function<void()> closeSerialLogOutput;

namespace {

// Noted when the process is set up, before main runs.
const absl::Time kProcessStart = absl::Now();

// Relative to the working directory. Download, chmod and start all use this path, so the directory
// must not change between them.
constexpr char kAgentFile[] = "./taskling.exe";
// Counts the first try too: three tries with two pauses between them.
constexpr int kDownloadTries = 3;

// Settings are made on first use (the typed one also at start-up, where its
// value is checked).
const settings::Setting& digestSetting() {
  // Allocated once and never freed, so the reference stays valid until the process ends, even
  // while other statics are being destroyed.
  static const auto* s = new settings::Setting(
      "bootstub.taskling_sha256", "",
      "expected SHA-256 (hex) of the agent binary; empty: read the \".sha256\" object published beside it");
  return *s;
}
const settings::Duration& retryPauseSetting() {
  static const auto* s =
      new settings::Duration("bootstub.retry_pause", absl::Seconds(2), "pause between two tries of the agent download");
  return *s;
}
// Nothing reads this reference; initializing it is what creates the setting at start-up. Without
// it, a bad value would go unnoticed until the first download.
[[maybe_unused]] const settings::Duration& kRetryPauseAtStartUp = retryPauseSetting();

std::string Trim(const std::string& s) { return std::string(absl::StripAsciiWhitespace(s)); }

// The operating system and processor names of this build, as in the
// agent objects' names ("taskling.linux-amd64").
std::string OSArch() {
  // The order of the tests matters: the little-endian variants come before the plain macro that
  // both byte orders define, and 64-bit MIPS before __mips__, which it defines as well. A
  // processor not listed yields "linux-unknown" rather than an error.
  std::string os = "linux";
#if defined(__x86_64__)
  std::string arch = "amd64";
#elif defined(__aarch64__)
  std::string arch = "arm64";
#elif defined(__i386__)
  std::string arch = "386";
#elif defined(__arm__)
  std::string arch = "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  std::string arch = "ppc64le";
#elif defined(__powerpc64__)
  std::string arch = "ppc64";
#elif defined(__mips64) && defined(__MIPSEL__)
  std::string arch = "mips64le";
#elif defined(__mips64)
  std::string arch = "mips64";
#elif defined(__mips__) && defined(__MIPSEL__)
  std::string arch = "mipsle";
#elif defined(__riscv) && __riscv_xlen == 64
  std::string arch = "riscv64";
#elif defined(__s390x__)
  std::string arch = "s390x";
#else
  std::string arch = "unknown";
#endif
  return os + "-" + arch;
}

// The object name is joined as it stands, without escaping, so callers must pass one that is valid
// in a URL.
std::string AgentObjectURL(const std::string& object) {
  return "https://" + buildenv::ObjStorePublicHost() + "/" + buildenv::Production()->TasklingBucket + "/" + object;
}

// A SHA-256 digest is 32 bytes, so 64 digits. Both letter cases pass; ExpectedDigest lowers them
// afterwards.
bool IsHexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!absl::ascii_isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The expected digest: the setting, else the companion object's first word.
absl::StatusOr<std::string> ExpectedDigest(const std::string& url) {
  std::string want = std::string(absl::StripAsciiWhitespace(digestSetting().Get()));
  if (want.empty()) {
    const std::string curl = httpdl::CacheBustedURL(checksumURL(url), absl::Now());
    // The one-minute limit covers the request and the reading of the body. The context is
    // therefore cancelled only after ReadAll, or on the paths that leave earlier.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Minutes(1));
    auto resp = rt::http::DefaultClient().Get(ctx, curl);
    if (!resp.ok()) {
      cancel();
      return rt::Prefix("fetching SHA-256 checksum", resp.status());
    }
    if ((*resp)->status_code != 200) {
      (*resp)->body->Close().IgnoreError();
      cancel();
      return absl::FailedPreconditionError(
          absl::StrCat("fetching SHA-256 checksum: HTTP status code of ", curl, " was ", (*resp)->status));
    }
    // Reads no more than 4096 bytes, however long the reply is; the digest is expected at its very
    // start.
    rt::LimitReader lr(*(*resp)->body, 4096);
    auto body = rt::ReadAll(lr);
    (*resp)->body->Close().IgnoreError();
    cancel();
    if (!body.ok()) return rt::Prefix("fetching SHA-256 checksum", body.status());
    std::vector<std::string> words = absl::StrSplit(*body, absl::ByAnyChar(" \t\r\n"), absl::SkipEmpty());
    // A line such as "<64 digits>  taskling" gives its first word. An empty body gives an empty
    // string, which the check below rejects.
    want = words.empty() ? "" : words[0];
    if (!IsHexDigest(want)) {
      return absl::DataLossError(absl::StrCat("SHA-256 checksum at ", curl, " is not 64 hex digits"));
    }
  } else if (!IsHexDigest(want)) {
    return absl::InvalidArgumentError("setting bootstub.taskling_sha256 is not 64 hex digits");
  }
  // verifyDigest compares plain strings, so upper-case digits in the source must not make a
  // difference.
  return absl::AsciiStrToLower(want);
}

}  // namespace

// Cuts toward zero instead of rounding: 2.37s becomes 2.3s, and 99ms becomes 0.
absl::Duration prettyDuration(absl::Duration d) { return absl::Trunc(d, absl::Milliseconds(100)); }

std::string ProdCoordinatorHost() { return zuinfra::ProdCoordinatorHost(); }

std::vector<std::string> reverseHostTypeArgs(const std::string& host_type) {
  return {"--halt=false", "--reverse-type=" + host_type, "--coordinator=" + ProdCoordinatorHost() + ":443"};
}

// Names not listed here get an empty list, so the agent starts with no arguments beyond its own
// path. The environment is read through getenv, which lets a caller supply other values.
std::vector<std::string> tasklingArgs(const std::string& builder_env,
                                      const std::function<std::string(const std::string&)>& getenv) {
  const std::string workdir = "--workdir=" + getenv("WORKDIR");
  // Puts the three common flags first and the host's own after them.
  auto rev = [](const std::string& h, std::vector<std::string> more) {
    std::vector<std::string> v = reverseHostTypeArgs(h);
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  if (builder_env == "host-linux-arm-aws" || builder_env == "host-linux-arm64-aws") return {workdir};
  if (builder_env == "host-linux-ppc64-osu" || builder_env == "host-linux-ppc64le-osu" ||
      builder_env == "host-linux-ppc64le-power9-osu") {
    return rev(builder_env, {});
  }
  if (builder_env == "host-linux-mips64-rtrk" || builder_env == "host-linux-mips64le-rtrk") {
    return rev(builder_env, {workdir, "--hostname=" + builder_env});
  }
  if (builder_env == "host-linux-arm-armfleet") return rev(builder_env, {"--hostname=" + getenv("HOSTNAME")});
  // The host type passed here differs from the environment's name; the other calls of rev pass the
  // name itself.
  if (builder_env == "linux-arm-arm5spacemonkey") return rev("host-linux-arm5spacemonkey", {workdir});
  if (builder_env == "host-linux-mipsle-rastovi") return rev(builder_env, {workdir});
  return {};
}

std::vector<std::string> agentEnv(const std::vector<std::string>& base, bool superuser, absl::Duration net_delay,
                                  absl::Duration dl_delay) {
  std::vector<std::string> env = base;
  // The last match wins, as FOO=1 followed by FOO=2 yields 2. The "=" in the comparison keeps HOME
  // from matching HOMEDIR.
  auto lookup = [&](const std::string& key) {
    std::string v;
    for (const std::string& e : base) {
      if (absl::StartsWith(e, key + "=")) v = e.substr(key.size() + 1);
    }
    return v;
  };
  if (superuser) {
    // A variable that is present but empty counts as missing too. It then occurs twice in the
    // list, which is one reason why Dedup comes last.
    if (lookup("USER").empty()) env.push_back("USER=root");
    if (lookup("HOME").empty()) env.push_back("HOME=/root");
  }
  env.push_back("ZU_BOOTSTUB_NET_DELAY=" + rt::FormatDuration(net_delay));
  env.push_back("ZU_BOOTSTUB_DL_DELAY=" + rt::FormatDuration(dl_delay));
  return envutil::Dedup(false, env);
}

// The first source that applies wins: the explicit variable, the special ARM build, the cloud
// instance attribute, then the published object for this processor.
absl::StatusOr<std::string> tasklingURL() {
  if (std::string v = rt::Getenv("META_TASKLING_BINARY_URL"); !v.empty()) return v;
  // OSArch can say no more than "arm", so this variant needs its object named outright.
  if (rt::Getenv("ZU_BUILDER_ENV") == "linux-arm-arm5spacemonkey") return AgentObjectURL("taskling.linux-arm-arm5");
  if (platform::metadata::OnCloud()) {
    const std::string attr = "taskling-binary-url";
    auto v = platform::metadata::InstanceAttributeValue(attr);
    // On a cloud instance a missing attribute is an error; the default object isn't tried.
    if (!v.ok()) {
      return absl::NotFoundError(absl::StrCat("on QCE, but no META_TASKLING_BINARY_URL env or instance attribute ",
                                              rt::Quote(attr), ": ", v.status().message()));
    }
    return *v;
  }
  return AgentObjectURL("taskling." + OSArch());
}

// Any HTTP reply counts as success, even a 500, since the status isn't looked at. Each probe uses
// a fresh client, gives up after five seconds and keeps no connection open.
bool isNetworkUp() {
  const std::string host = ProdCoordinatorHost();
  const std::string url = "http://" + host + "/netcheck";
  rt::http::ClientOptions o;
  o.timeout = absl::Seconds(5);
  o.disable_keep_alives = true;
  o.proxy = rt::http::ProxyFromEnvironment;
  rt::http::Client client(o);
  auto resp = client.Get(rt::Background(), url);
  if (!resp.ok()) return false;
  (*resp)->body->Close().IgnoreError();
  return true;
}

// The deadline counts from this call, while start serves only for the times in the log. It is
// checked before each probe, so with the default of 30 seconds a probe begun at 29 can last until
// 34.
bool awaitNetwork(absl::Duration wait, absl::Time start) {
  if (wait == absl::ZeroDuration()) wait = absl::Seconds(30);
  const absl::Time deadline = absl::Now() + wait;
  rt::log::Print("waiting for network.");
  // The infinite past lets the first failure be logged at once; later ones are logged only when
  // more than five seconds have gone by.
  absl::Time last_log = absl::InfinitePast();
  while (absl::Now() < deadline) {
    absl::Time t0 = absl::Now();
    if (isNetworkUp()) return true;
    absl::Time now = absl::Now();
    if (now - last_log > absl::Seconds(5)) {
      last_log = now;
      rt::log::Printf("network still down for %s; probe failure took %s",
                      rt::FormatDuration(prettyDuration(now - start)), rt::FormatDuration(prettyDuration(now - t0)));
    }
    rt::SleepFor(rt::Background(), absl::Seconds(1)).IgnoreError();
  }
  rt::log::Print("gave up waiting for network");
  return false;
}

// The suffix goes before the query so that it becomes part of the object's path: "/a?x=1" turns
// into "/a.sha256?x=1".
std::string checksumURL(const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return url + ".sha256";
  return url.substr(0, q) + ".sha256" + url.substr(q);
}

// url locates the companion object and names the binary in messages; the bytes hashed are those at
// path. The expected digest is settled first, so nothing is hashed without one.
absl::Status verifyDigest(const std::string& path, const std::string& url) {
  RT_ASSIGN_OR_RETURN(std::string want, ExpectedDigest(url));
  RT_ASSIGN_OR_RETURN(std::string got, rt::Prefix("hashing download", rt::FileDigestHex(rt::DigestKind::kSHA256, path)));
  if (got != want) {
    return absl::DataLossError(absl::StrCat("SHA-256 of ", url, " is ", got, "; expected ", want));
  }
  return absl::OkStatus();
}

absl::Status download(const std::string& file, const std::string& url) {
  rt::log::Printf("downloading %s to %s ...\n", url, file);
  const absl::Duration pause = retryPauseSetting().Get();
  httpdl::Options opts;
  // With no digest configured, each run of this check fetches the companion object again, so a
  // retry sees one that has been replaced meanwhile.
  opts.verify = [url](const std::string& tmp) { return verifyDigest(tmp, url); };
  absl::Status err;
  for (int i = 1; i <= kDownloadTries; ++i) {
    if (i > 1) rt::SleepFor(rt::Background(), pause).IgnoreError();
    err = httpdl::Download(file, url, opts);
    // A copy reused as current is checked against a configured digest too
    // (that costs no request); one that fails it is dropped, so that the
    // next try fetches the binary anew.
    if (err.ok() && !Trim(digestSetting().Get()).empty()) {
      err = verifyDigest(file, url);
      if (!err.ok()) ::unlink(file.c_str());
    }
    if (err.ok()) {
      struct stat st;
      // A failing stat ends the function at once, without using up the remaining tries.
      if (::stat(file.c_str(), &st) != 0) return rt::ErrnoError(errno, "stat " + file);
      rt::log::Printf("downloaded %s (%d bytes)", file, static_cast<int64_t>(st.st_size));
      return absl::OkStatus();
    }
    rt::log::Printf("try %d/%d download failure: %s", i, kDownloadTries, err.message());
  }
  // The last try's error is returned; earlier ones are found only in the log.
  return err;
}

// Returns a process exit status. The destination must already exist, as it isn't created here;
// stat follows links, so a link to a directory will do.
int untarMode(const std::string& file, const std::string& dest_dir) {
  if (dest_dir.empty()) {
    rt::log::Print("--untar-dest-dir must not be empty");
    return 1;
  }
  struct stat st;
  if (::stat(dest_dir.c_str(), &st) != 0) {
    rt::log::Printf("--untar-dest-dir %s: %s", rt::Quote(dest_dir), rt::ErrnoError(errno, "stat " + dest_dir).message());
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    rt::log::Printf("--untar-dest-dir %s not a directory.", rt::Quote(dest_dir));
    return 1;
  }
  auto f = rt::File::Open(file);
  if (!f.ok()) {
    rt::log::Print(std::string(f.status().message()));
    return 1;
  }
  if (absl::Status s = untar::Untar(**f, dest_dir); !s.ok()) {
    rt::log::Printf("Untarring %s to %s: %s", rt::Quote(file), rt::Quote(dest_dir), s.message());
    return 1;
  }
  (*f)->Close().IgnoreError();
  return 0;
}

int Main(int argc, char** argv) {
  if (configureSerialLogOutput) configureSerialLogOutput();
  rt::log::SetPrefix("bootstub: ");
  rt::FlagSet flags("bootstub");
  absl::Duration network_wait;
  std::string untar_file, untar_dest;
  flags.Duration(&network_wait, "network-wait", absl::ZeroDuration(), "if zero, a default is used if needed");
  flags.String(&untar_file, "untar-file", "", "if non-empty, tar.gz to untar to --untar-dest-dir");
  flags.String(&untar_dest, "untar-dest-dir", "", "destination directory to untar --untar-file to");
  flags.Parse(argc, argv);

  // Handled before the wait for the network, so unpacking works offline.
  if (!untar_file.empty()) {
    rt::log::Printf("running in untar mode, untarring %s to %s", rt::Quote(untar_file), rt::Quote(untar_dest));
    if (int rc = untarMode(untar_file, untar_dest); rc != 0) return rc;
    rt::log::Print("done untarring; exiting");
    return 0;
  }

  rt::log::Print("bootstrap binary running");
  if (!awaitNetwork(network_wait, kProcessStart)) {
    rt::log::Print("network didn't become reachable");
    return 1;
  }
  // Splits the two delays: with start at 0s, network at 4.27s and the file ready at 9.81s, the
  // agent is told 4.2s and 5.5s.
  const absl::Time net_up = absl::Now();
  const absl::Duration net_delay = prettyDuration(net_up - kProcessStart);
  rt::log::Printf("network up after %s", rt::FormatDuration(net_delay));

  auto url = tasklingURL();
  if (!url.ok()) {
    rt::log::Print(std::string(url.status().message()));
    return 1;
  }
  if (absl::Status s = download(kAgentFile, *url); !s.ok()) {
    rt::log::Printf("Downloading %s: %s", tasklingURL().value_or(*url), s.message());
    return 1;
  }
  // Must come before Run, since a file without execute permission can't be started.
  if (::chmod(kAgentFile, 0755) != 0) {
    rt::log::Print(std::string(rt::ErrnoError(errno, std::string("chmod ") + kAgentFile).message()));
    return 1;
  }
  const absl::Duration dl_delay = prettyDuration(absl::Now() - net_up);
  rt::log::Printf("downloaded taskling in %s", rt::FormatDuration(dl_delay));

  std::vector<std::string> argv_agent = {kAgentFile};
  auto env = [](const std::string& k) { return rt::Getenv(k); };
  for (std::string& a : tasklingArgs(rt::Getenv("ZU_BUILDER_ENV"), env)) argv_agent.push_back(std::move(a));
  rt::Command cmd(argv_agent);
  cmd.env = agentEnv(rt::Environ(), ::getuid() == 0, net_delay, dl_delay);
  cmd.stdout_writer = rt::Stdout();
  cmd.stderr_writer = rt::Stderr();
  // The serial log is closed just before the agent runs and opened again only if it fails, so that
  // the error below has somewhere to go.
  if (closeSerialLogOutput) closeSerialLogOutput();
  auto st = cmd.Run();
  // Covers both an agent that couldn't be run and one that ended badly. Its own exit status goes
  // only into the log; the caller gets 1.
  if (!st.ok() || !st->Success()) {
    if (configureSerialLogOutput) configureSerialLogOutput();
    rt::log::Printf("Error running taskling: %s", st.ok() ? st->String() : std::string(st.status().message()));
    return 1;
  }
  return 0;
}

}  // namespace bootstub
