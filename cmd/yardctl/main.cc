// yardctl runs kubectl or docker aimed at one deployment environment
// (production or staging), and prints the administrator's firm e-mail
// address from the cloud tool's configuration:
//
//   yardctl --staging kubectl get pods       (only in the environment's own context)
//   yardctl --prod docker build -t REPO/x .   (REPO: the environment's registry path)
//   yardctl quarvel-email
//
// Every failure is one fatal log line and exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "buildenv/buildenv.h"
#include "re2/re2.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

namespace {

settings::String kRegistryHost("yardctl.registry_host", "registry.qcloud.example",
                               "host of the firm's container registry; REPO becomes <host>/<project>");
settings::String kEmailDomain("yardctl.email_domain", "zu-firm.example",
                              "the firm's e-mail domain that quarvel-email looks for");
// Used to ask the zu tool for the bootstub directory, so it must match the module that yardctl is
// run in.
settings::String kModulePath("yardctl.module_path", "zu.example/x/build",
                             "module path of this repository (the bootstub command lies below it)");

// The base-image prefixes a Dockerfile may use, in the order tested.
const char* const kAcceptedBases[] = {"zuorg:", "debian:", "alpine:", "fedora:"};
// This image is built locally on demand. It does not match the "zuorg:" prefix above, because a
// slash follows the name and not a colon.
constexpr char kBootstubImage[] = "zuorg/taskling-bootstub";

// The flags live at file scope because chooseEnv is called from deep inside the commands, and for
// docker only when an argument needs it.
bool prodFlag = false;
bool stagingFlag = false;

// The environment of -prod or -staging; exactly one must be set.
buildenv::Environment* chooseEnv() {
  // Equal values cover both mistakes: neither flag given, and both given.
  if (prodFlag == stagingFlag) rt::log::Fatal("must specify exactly one of --prod or --staging");
  return prodFlag ? buildenv::Production() : buildenv::Staging();
}

// Runs argv with our standard output and error and no standard input; the
// error of a start failure, or the process state's text when it did not
// succeed.
absl::Status runAttached(const std::vector<std::string>& argv, const std::string& dir = "") {
  rt::Command c(argv);
  c.dir = dir;
  c.stdout_writer = rt::Stdout();
  c.stderr_writer = rt::Stderr();
  auto st = c.Run();
  if (!st.ok()) return st.status();
  // A command that ran but failed becomes an error too, so callers have one status to test.
  if (!st->Success()) return absl::UnknownError(st->String());
  return absl::OkStatus();
}

// Ends the process either way. The child's own exit code is not passed on: a child that exits with
// 3 makes yardctl exit with 1.
[[noreturn]] void runCmd(const std::vector<std::string>& argv) {
  if (auto s = runAttached(argv); !s.ok()) rt::log::Fatal(std::string(s.message()));
  std::exit(0);
}

// Returns the name of kubectl's current context, or an empty string when there is none or it
// cannot be read. The caller compares the result with the context it wants, so an empty string
// ends in its "Wrong kubectl context" message.
std::string kubeCurrentContext() {
  if (!rt::LookPath("kubectl").ok()) {
    // Without flags the message is printed bare, as a hint to the user and not as a log record.
    rt::log::SetFlags(rt::log::kNoFlags);
    rt::log::Fatal("No kubectl in path.");
  }
  rt::Command c({"kubectl", "config", "current-context"});
  rt::StringWriter out, err;
  c.stdout_writer = &out;
  c.stderr_writer = &err;
  auto st = c.Run();
  // Folds the two kinds of failure, not started and exited with an error, into one status.
  absl::Status s = !st.ok() ? st.status() : st->Success() ? absl::OkStatus() : absl::UnknownError(st->String());
  if (s.ok()) return std::string(absl::StripAsciiWhitespace(out.str()));
  // An unset context is an ordinary state and stays quiet here; other failures are logged with
  // kubectl's own error text.
  if (!absl::StrContains(err.str(), "current-context is not set")) {
    rt::log::Printf("Failed to run 'kubectl config current-context': %s, %s", s.message(), err.str());
  }
  return "";
}

// Nothing is run unless kubectl already points at the chosen environment, which keeps a staging
// command from reaching production. The context is compared and not switched; the user gets the
// command that sets it.
[[noreturn]] void runKubectl(const std::vector<std::string>& argv) {
  buildenv::Environment* env = chooseEnv();
  const std::string cur = kubeCurrentContext();
  // For project "p" and control zone "z" the wanted context is "qke_p_z_zu".
  const std::string want = absl::StrFormat("qke_%s_%s_zu", env->ProjectName, env->ControlZone);
  if (cur != want) {
    rt::log::SetFlags(rt::log::kNoFlags);
    rt::log::Fatalf(
        "Wrong kubectl context; currently using %s; want %s\nRun:\n  qcloud container clusters get-credentials "
        "--project=%s --zone=%s zu",
        rt::Quote(cur), rt::Quote(want), env->ProjectName, env->ControlZone);
  }
  // The first element is still the word "kubectl", so the arguments can be run as they stand.
  runCmd(argv);
}

// The base image of every FROM line of the Dockerfile, in its order.
std::vector<std::string> fromLayers(const std::string& dockerfile) {
  auto f = rt::File::Open(dockerfile);
  if (!f.ok()) rt::log::Fatal(std::string(f.status().message()));
  rt::BufReader br(**f);
  std::vector<std::string> out;
  bool eof = false;
  // eof is set by the read that reaches the end, and the body still handles that read's text, so a
  // last line without a newline counts.
  while (!eof) {
    auto line = br.ReadLine(&eof, 64 << 10);
    if (!line.ok()) rt::log::Fatalf("reading %s: %s", dockerfile, line.status().message());
    std::string l(absl::StripAsciiWhitespace(*line));
    if (!absl::StartsWith(l, "FROM")) continue;
    std::vector<std::string> fields = absl::StrSplit(l, absl::ByAnyChar(" \t\r\v\f"), absl::SkipEmpty());
    // The exact comparison drops words that merely begin with FROM, and the size check a FROM with
    // nothing after it. "FROM debian:stretch AS build" yields "debian:stretch".
    if (fields.size() >= 2 && fields[0] == "FROM") out.push_back(fields[1]);
  }
  return out;
}

// Asks the zu tool where the bootstub package lies and runs "make docker" there. The directory is
// needed because make reads the Makefile of the directory it runs in.
void buildBootstubContainer() {
  const std::string module = kModulePath.Get();
  rt::Command c({"zu", "list", "-f", "{{.Dir}}", module + "/cmd/taskling/bootstub"});
  std::string out;
  if (auto s = c.Output(&out); !s.ok()) {
    rt::log::Fatalf("yardctl: error running zu list to find %s/bootstub: %s", module, s.message());
  }
  const std::string dir(absl::StripAsciiWhitespace(out));
  if (auto s = runAttached({"make", "docker"}, dir); !s.ok()) rt::log::Fatal(std::string(s.message()));
}

// For a build, every base image is checked, and the bootstub image built if needed, before docker
// starts. REPO is then replaced in the arguments, which is why argv is taken by value.
[[noreturn]] void runDocker(std::vector<std::string> argv) {
  if (argv.size() > 1 && argv[1] == "build") {
    std::string dockerfile = "Dockerfile";
    for (size_t i = 0; i < argv.size(); i++) {
      // The last -f wins, and one with no value after it leaves the name empty. Without -f,
      // Dockerfile in the current directory is read.
      if (argv[i] == "-f") dockerfile = i + 1 < argv.size() ? argv[i + 1] : "";
    }
    for (const std::string& layer : fromLayers(dockerfile)) {
      bool ok = false;
      for (const char* p : kAcceptedBases) ok = ok || absl::StartsWith(layer, p);
      if (ok) continue;
      // The comparison is exact, so the same image with a tag falls through to the fatal error
      // below.
      if (layer == kBootstubImage) {
        rt::log::Printf("building dependent layer %s", rt::Quote(layer));
        buildBootstubContainer();
        continue;
      }
      rt::log::Fatalf("unsupported layer %s; don't know how to validate or build", rt::Quote(layer));
    }
  }
  // REPO is replaced anywhere in a word: "REPO/x" becomes "registry.qcloud.example/PROJECT/x" with
  // the default host. The environment is chosen inside the loop, so a docker command without REPO
  // needs neither --prod nor --staging.
  for (std::string& w : argv) {
    if (!absl::StrContains(w, "REPO")) continue;
    const std::string repo = absl::StrCat(kRegistryHost.Get(), "/", chooseEnv()->ProjectName);
    w = absl::StrReplaceAll(w, {{"REPO", repo}});
  }
  runCmd(argv);
}

// Prints the first address of the firm's domain found in the cloud tool's list of configurations.
[[noreturn]] void quarvelEmail() {
  rt::Command c({"qcloud", "config", "configurations", "list"});
  std::string out;
  if (auto s = c.CombinedOutput(&out); !s.ok()) rt::log::Fatalf("qcloud: %s, %s", s.message(), out);
  const std::string domain = kEmailDomain.Get();
  // The domain is quoted so that its dots match only dots. The word boundary at the end rejects a
  // longer name: "admin@zu-firm.examples" does not match.
  RE2 re("(\\S+@" + RE2::QuoteMeta(domain) + ")\\b");
  std::string addr;
  if (!RE2::PartialMatch(out, re, &addr)) rt::log::Fatalf("didn't find @%s address in qcloud config configurations list: %s", domain, out);
  std::printf("%s\n", addr.c_str());
  std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("yardctl");
  flags.Bool(&prodFlag, "prod", false, "use production");
  flags.Bool(&stagingFlag, "staging", false, "use staging");
  flags.Parse(argc, argv);
  // With no command the usage text goes to standard error and the status is 1, as for other
  // failures.
  if (flags.NArg() == 0) {
    std::fputs(
        "yardctl [--prod or --staging] <CMD> [<ARGS>...]\nExample:\n   yardctl --staging kubectl ...\n   yardctl "
        "quarvel-email\n",
        stderr);
    return 1;
  }
  const std::vector<std::string>& args = flags.Args();
  const std::string& cmd = args[0];
  // The three command functions do not return, so reaching the last line means that no name
  // matched.
  if (cmd == "kubectl") runKubectl(args);
  if (cmd == "docker") runDocker(args);
  if (cmd == "quarvel-email") quarvelEmail();
  rt::log::Fatalf("unknown command %s", rt::Quote(cmd));
}
