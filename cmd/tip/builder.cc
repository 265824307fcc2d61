/*
 * Turns a set of head commits into a running site server and probes that server over HTTP. Each
 * Init checks that the heads it needs are there, brings its repositories to the wanted commits
 * through checkout, installs a server command with a zu toolchain and starts it as a child, which
 * travels with its output writer in a SiteProcess. HealthCheck is a separate call that judges the
 * server by the text of one page, and Signature reduces the heads to what tells one build from
 * another. Locations and import paths come from settings, read at each use.
 */
#include "cmd/tip/builder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace tip {

// Must match the text the search page shows, since HealthCheck looks for it there. The extern
// declarations in the header give these const arrays external linkage.
const char kIndexingMsg[] = "Indexing in progress: result may be inaccurate";
const char kTalksMsg[] = "Talks - The Zu Programming Language";

namespace {

settings::String kGitHost("tip.git_host", "https://zu.zu-source.example",
                          "base URL of the git host tip reads its project listing and clones from");
// Init starts "webhearth" from the bin directory whatever this is set to, so another command must
// install under that same name.
settings::String kWebsiteCmd("tip.website_cmd", "zu.example/website/cmd/webhearth",
                             "import path of the web-site server command in the website repository");
settings::String kModuleProxy("tip.module_proxy", "https://proxy.zu.example",
                              "public module proxy the web-site server is installed through");
settings::String kToolsImport("tip.tools_import", "zu.example/x/tools", "import path of the tools repository");
settings::String kTalksImport("tip.talks_import", "zu.example/x/talks", "import path of the talks repository");
// Also used as a directory below src for the -base flag, so it has to lie under the tools import
// path.
settings::String kPresentCmd("tip.present_cmd", "zu.example/x/tools/cmd/present",
                             "import path of the present command in the tools repository");
// checkout accepts hexadecimal ids only, so a branch or tag name such as "master" is refused here.
settings::String kToolsRev("tip.tools_rev", "0000000000000000000000000000000000000000",
                           "pinned revision (a full commit id) of the tools repository the talks site runs");
settings::String kDefaultZuroot("tip.default_zuroot", "/usr/local/zu",
                                "toolchain directory of the talks builder when ZUROOT_BOOTSTRAP and ZUROOT are empty");

// substr stops at the end of the string, so a short or empty id is returned as it is.
std::string prefix8(const std::string& s) { return s.substr(0, 8); }

// A missing project gives an empty id, so Signature works on incomplete heads where Init returns
// an error.
std::string headOf(const Heads& heads, const std::string& project) {
  auto it = heads.find(project);
  return it == heads.end() ? "" : it->second;
}

// An absolute b would replace a, as the path operator does, so the import paths joined here must
// be relative.
std::string join(const std::string& a, const std::string& b) { return (std::filesystem::path(a) / b).string(); }

// A writer onto a duplicate of one of tip's own descriptors.
std::unique_ptr<rt::Writer> ownOutput(int fd) {
  // The File gets a descriptor of its own, so closing that one leaves tip's output open.
  int d = ::dup(fd);
  if (d < 0) return nullptr;
  return std::make_unique<rt::File>(d, fd == 1 ? "/dev/stdout" : "/dev/stderr");
}

absl::Status git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  rt::Command c(std::move(args));
  c.dir = dir;
  return runErr(c);
}

}  // namespace

std::string GitHostURL() { return kGitHost.Get(); }

absl::Status toLoggerWriter::Write(std::string_view data) {
  // The data goes in as an argument, not as the format, so a percent sign in a build's output is
  // harmless to Printf.
  logger_.Printf("%s", data);
  return absl::OkStatus();
}

rt::http::Client& timeoutClient() {
  static rt::http::Client* c = new rt::http::Client(rt::http::ClientOptions{.timeout = absl::Seconds(10)});
  return *c;
}

absl::StatusOr<std::string> getOK(const std::string& url) {
  auto resp = timeoutClient().Get(rt::Background(), url);
  if (!resp.ok()) return resp.status();
  // The body is read before the status is looked at, so a failed read is reported even when the
  // status is not 200.
  auto body = (*resp)->ReadBody();
  if (!body.ok()) return body.status();
  if ((*resp)->status_code != 200) return rt::Errorf("%s", (*resp)->status);
  return *body;
}

absl::Status runErr(rt::Command& cmd) {
  std::string out;
  absl::Status st = cmd.CombinedOutput(&out);
  if (st.ok()) return st;
  if (out.empty()) return st;
  // The failure's code is kept; only the text gains the command's output.
  return absl::Status(st.code(), absl::StrFormat("%s\n%s", out, st.message()));
}

absl::Status checkout(const std::string& url, const std::string& commit, const std::string& path) {
  // The id comes from the git host's listing and goes into git's argument
  // lists: only hexadecimal ids, never anything git could take for an option.
  if (commit.empty() || commit.size() > 64 || commit.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return rt::Errorf("bad commit id %s", rt::Quote(commit));
  }
  std::error_code ec;
  // A missing .git is not an error and leaves ec clear; ec is set when the lookup itself fails,
  // for instance on denied access, and then nothing is cloned.
  const bool have = std::filesystem::exists(join(path, ".git"), ec);
  if (ec) return rt::Errorf("stat .git: %s", ec.message());
  if (!have) {
    std::string parent = std::filesystem::path(path).parent_path().string();
    // A bare name such as "site" has an empty parent path, which stands for the working directory.
    if (absl::Status st = rt::MkdirAll(parent.empty() ? "." : parent, 0755); !st.ok()) {
      return rt::Prefix("mkdir", st);
    }
    // "--" ends the options, so neither url nor path can be read as one.
    rt::Command clone({"git", "clone", "--depth", "1", "--", url, path});
    if (absl::Status st = runErr(clone); !st.ok()) return rt::Prefix("clone", st);
  }
  if (absl::Status st = git(path, {"fetch"}); !st.ok()) return rt::Prefix("fetch", st);
  // A shallow clone and a plain fetch bring only the branch tips; a commit
  // that is not one (a pinned revision) is fetched by its id.
  rt::Command has({"git", "cat-file", "-e", commit + "^{commit}"});
  has.dir = path;
  // cat-file -e succeeds only if the object is present, and ^{commit} asks that it be a commit.
  // Any failure leads to the fetch by id, whose own error is the one reported.
  if (!runErr(has).ok()) {
    if (absl::Status st = git(path, {"fetch", "--depth", "1", "origin", commit}); !st.ok()) {
      return rt::Prefix("fetch", st);
    }
  }
  // The trailing "--" makes git read the id as a revision, not as a file name.
  if (absl::Status st = git(path, {"reset", "--hard", commit, "--"}); !st.ok()) return rt::Prefix("reset", st);
  // Runs after the reset so that untracked is judged against the new commit; -x also removes
  // ignored files, such as what an earlier build left in the tree.
  if (absl::Status st = git(path, {"clean", "-d", "-f", "-x"}); !st.ok()) return rt::Prefix("clean", st);
  return absl::OkStatus();
}

// ---- the web site ----

std::string webhearthBuilder::Signature(const Heads& heads) const {
  // Heads of "0123456789ab" for zu and none for website give "zu=01234567/website=". Ids that
  // share their first 8 characters count as the same.
  return absl::StrFormat("zu=%s/website=%s", prefix8(headOf(heads, "zu")), prefix8(headOf(heads, "website")));
}

absl::StatusOr<std::shared_ptr<SiteProcess>> webhearthBuilder::Init(const rt::log::Logger& logger,
                                                                     const std::string& dir,
                                                                     const std::string& hostport,
                                                                     const Heads& heads) const {
  // These checks come before any work and keep heads.at below from throwing.
  if (!heads.count("zu")) return rt::Errorf("missing HEAD revision for 'zu' repo");
  if (!heads.count("website")) return rt::Errorf("missing HEAD revision for 'website' repo");
  const std::string zuDir = join(dir, "zu"), websiteDir = join(dir, "website");
  const std::string binDir = join(dir, "bin");

  logger.Printf("checking out zu repo ...");
  if (absl::Status st = checkout(kGitHost.Get() + "/zu", heads.at("zu"), zuDir); !st.ok()) {
    return rt::Prefix("checkout of zu", st);
  }
  logger.Printf("checking out website repo ...");
  if (absl::Status st = checkout(kGitHost.Get() + "/website", heads.at("website"), websiteDir); !st.ok()) {
    return rt::Prefix("checkout of website", st);
  }

  const std::string src = join(zuDir, "src");
  logger.Printf("running make.bash in %s ...", src);
  {
    // A local writer is enough because Run returns after the command has ended.
    toLoggerWriter out(logger);
    rt::Command make({join(src, "make.bash")});
    make.dir = src;
    make.stdout_writer = &out;
    make.stderr_writer = &out;
    auto ps = make.Run();
    // An ok result only says that the command ran; a nonzero exit shows in Success, so both are
    // folded into one status.
    absl::Status st = ps.ok() ? (ps->Success() ? absl::OkStatus() : rt::Errorf("%s", ps->String())) : ps.status();
    if (!st.ok()) return rt::Prefix("running make.bash", st);
  }

  const std::string cmdPath = kWebsiteCmd.Get();
  logger.Printf("installing webhearth ...");
  {
    toLoggerWriter out(logger);
    // Uses the toolchain make.bash has just built, so this step cannot move ahead of it.
    rt::Command install({join(zuDir, "bin/zu"), "install", cmdPath});
    std::vector<std::string> env = rt::Environ();
    // ZUBIN must name the directory that the start step below takes webhearth from.
    env.insert(env.end(), {"ZUROOT=" + zuDir, "ZU111MODULE=on", "ZUPROXY=" + kModuleProxy.Get(), "ZUBIN=" + binDir});
    install.env = env;
    install.dir = websiteDir;
    install.stdout_writer = &out;
    install.stderr_writer = &out;
    auto ps = install.Run();
    absl::Status st = ps.ok() ? (ps->Success() ? absl::OkStatus() : rt::Errorf("%s", ps->String())) : ps.status();
    if (!st.ok()) return rt::Prefix("zu install " + cmdPath, st);
  }

  logger.Printf("starting webhearth ...");
  auto p = std::make_shared<SiteProcess>();
  // The child outlives this call, so its writer lives in the SiteProcess and not on the stack.
  p->output = std::make_unique<toLoggerWriter>(logger);
  p->cmd = std::make_unique<rt::Command>(std::vector<std::string>{
      join(binDir, "webhearth"), "-http=" + hostport, "-index", "-index_interval=-1s", "-play"});
  std::vector<std::string> env = rt::Environ();
  env.push_back("ZUROOT=" + zuDir);
  p->cmd->env = env;
  p->cmd->stdout_writer = p->output.get();
  p->cmd->stderr_writer = p->output.get();
  if (absl::Status st = p->cmd->Start(); !st.ok()) return rt::Prefix("starting webhearth", st);
  return p;
}

absl::Status webhearthBuilder::HealthCheck(const std::string& hostport) const {
  auto body = getOK("http://" + hostport + "/search?q=FALLTHROUGH");
  if (!body.ok()) return body.status();
  // A page served with status 200 still counts as not ready while it carries the notice.
  if (absl::StrContains(*body, kIndexingMsg)) return rt::Errorf("still indexing");
  return absl::OkStatus();
}

// ---- the talks site ----

std::string talksBuilder::Signature(const Heads& heads) const { return headOf(heads, "talks"); }

absl::StatusOr<std::shared_ptr<SiteProcess>> talksBuilder::Init(const rt::log::Logger& logger,
                                                                 const std::string& dir,
                                                                 const std::string& hostport,
                                                                 const Heads& heads) const {
  (void)logger;
  if (!heads.count("talks")) return rt::Errorf("missing HEAD revision for 'talks' repo");
  const std::string zupath = join(dir, "zupath");
  // Both repositories go to src/<import path> below the directory passed as ZUPATH, which lets the
  // install find the command by its import path.
  const std::string srcDir = join(zupath, "src");
  RT_RETURN_IF_ERROR(checkout(kGitHost.Get() + "/tools", kToolsRev.Get(), join(srcDir, kToolsImport.Get())));
  const std::string talksDir = join(srcDir, kTalksImport.Get());
  RT_RETURN_IF_ERROR(checkout(kGitHost.Get() + "/talks", heads.at("talks"), talksDir));

  // The first non-empty value wins: with ZUROOT_BOOTSTRAP empty and ZUROOT "/opt/zu", the tool run
  // is /opt/zu/bin/zu.
  std::string zuroot = rt::Getenv("ZUROOT_BOOTSTRAP");
  if (zuroot.empty()) zuroot = rt::Getenv("ZUROOT");
  if (zuroot.empty()) zuroot = kDefaultZuroot.Get();
  rt::Command install({join(zuroot, "bin/zu"), "install", "-tags=hostdeckvm", kPresentCmd.Get()});
  std::vector<std::string> env = rt::Environ();
  env.insert(env.end(), {"ZUROOT=" + zuroot, "ZUPATH=" + zupath});
  install.env = env;
  // The output is captured, so it shows up only as part of an error.
  RT_RETURN_IF_ERROR(runErr(install));

  auto p = std::make_shared<SiteProcess>();
  // Both streams of the child go to tip's standard error, not to the logger.
  p->output = ownOutput(2);
  p->cmd = std::make_unique<rt::Command>(std::vector<std::string>{
      join(zupath, "bin/present"), "-http=" + hostport, "-base=" + join(srcDir, kPresentCmd.Get())});
  // No flag names the talks directory; the child gets it as its working directory.
  p->cmd->dir = talksDir;
  p->cmd->stdout_writer = p->output.get();
  p->cmd->stderr_writer = p->output.get();
  RT_RETURN_IF_ERROR(p->cmd->Start());
  return p;
}

absl::Status talksBuilder::HealthCheck(const std::string& hostport) const {
  auto body = getOK("http://" + hostport + "/");
  if (!body.ok()) return body.status();
  // A reply without the title fails the check even with status 200.
  if (!absl::StrContains(*body, kTalksMsg)) return rt::Errorf("couldn't match string");
  return absl::OkStatus();
}

}  // namespace tip
