// The git work of a run: the work directory with its mirror and work tree,
// the tag, the security-branch check, the contributors document and the
// VERSION change.
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "cmd/launcho/launcho.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

namespace launcho {
namespace {

settings::String kPublicRepo("launcho.public_repo", "https://zu.source.zu.example/zu",
                             "git address of the main toolchain repository that releases are cut from");
settings::String kSecurityRepo("launcho.security_repo", "https://zu-internal.source.zu.example/zuorg/zu-private",
                               "git address of the internal security repository (security releases are cut from it)");

// Both clones in gitCheckout use this address, and the work tree's "origin" is what gitTagVersion
// pushes to. A security run therefore tags the private repository, never the public one.
std::string origin(bool security) { return security ? kSecurityRepo.Get() : kPublicRepo.Get(); }

// Git ends a printed hash with a line feed, which has to go before the hash is passed on as an
// argument or used in a path.
std::string trimmed(const std::string& s) { return std::string(absl::StripAsciiWhitespace(s)); }

}  // namespace

// One word of the operator's answer (white space before it skipped),
// read a byte at a time so that later prompts read what follows it.
absl::StatusOr<std::string> readWord(rt::Reader& in) {
  std::string w;
  char c;
  for (;;) {
    auto n = in.Read(&c, 1);
    if (!n.ok()) return n.status();
    // Input that ends right after a word still yields the word; it is an error only when nothing
    // but white space came before the end.
    if (*n == 0) {
      if (!w.empty()) return w;
      return rt::EOFError();
    }
    // The white space that ends a word is consumed with it: from "y\nabc\n" this returns "y" and
    // the next read starts at "a". The cast keeps bytes above 127 from turning into negative
    // values.
    if (absl::ascii_isspace(static_cast<unsigned char>(c))) {
      if (w.empty()) continue;
      return w;
    }
    w += c;
  }
}

// Stricter than readWord about the end of the input: "abc" with no line feed after it is an error,
// and the text read so far is dropped. An empty line is a valid answer and gives "".
absl::StatusOr<std::string> readLine(rt::Reader& in) {
  std::string l;
  char c;
  for (;;) {
    auto n = in.Read(&c, 1);
    if (!n.ok()) return n.status();
    if (*n == 0) return rt::EOFError();
    if (c == '\n') return l;
    l += c;
  }
}

// Keeps two clones under Dir: the mirror, which survives from run to run and saves downloads, and
// the work tree, made afresh each time. ReleaseBranch, Version and Security must be set before the
// call. Any git command that fails aborts the task through run.
void Work::gitCheckout() {
  Dir = g.home + "/zu-launcho-work/" + absl::AsciiStrToLower(Version);
  logf("working in %s\n", Dir);
  if (absl::Status s = rt::MkdirAll(Dir, 0777); !s.ok()) fatal(absl::StrFormat("mkdir %s: %s", Dir, s.message()));

  const std::string mirror = Dir + "/reposync";
  runner r = runnerIn(mirror);
  // HEAD sits under .git in an ordinary clone and at the top of a bare one; either shows that the
  // mirror exists and only needs a fetch.
  if (!rt::ReadFile(mirror + "/.git/HEAD").ok() && !rt::ReadFile(mirror + "/HEAD").ok()) {
    runnerIn(Dir).run({"git", "clone", origin(Security), mirror});
    // The work tree borrows objects from the mirror, and git does not know of the borrower when it
    // collects garbage there. An automatic collection could delete objects the work tree still
    // needs.
    r.run({"git", "config", "gc.auto", "0"});
  } else {
    r.run({"git", "fetch", "origin", "master"});
  }
  r.run({"git", "fetch", "origin", ReleaseBranch});

  const std::string work = Dir + "/gitwork";
  // git clone refuses a directory that is not empty, and commits left by an earlier run must not
  // reach this one.
  if (absl::Status s = rt::RemoveAll(work); !s.ok()) fatal(absl::StrFormat("remove %s: %s", work, s.message()));
  // --reference only supplies objects from the mirror; "origin" is still the real repository, so
  // pushes do not end up in the mirror.
  runnerIn(Dir).run({"git", "clone", "--reference", mirror, "-b", ReleaseBranch, origin(Security), work});
  runner wt = runnerIn(work);
  wt.run({"git", "revwright", "change", "relwork"});
  wt.run({"git", "config", "gc.auto", "0"});
}

// Asks the local clone, so gitCheckout must have run. Any failure of rev-parse reads as "no tag",
// since runErr returns the error instead of aborting.
bool Work::gitTagExists() { return runnerIn(Dir + "/gitwork").runErr({"git", "rev-parse", Version}).err.ok(); }

// Sets VersionCommit on each path that returns. An existing tag wins over HEAD, so a resumed run
// builds the commit that was tagged even if the branch has moved on since.
void Work::gitTagVersion() {
  runner r = runnerIn(Dir + "/gitwork");
  if (gitTagExists()) {
    VersionCommit = trimmed(r.runOut({"git", "rev-parse", Version}));
    logf("Git tag already exists (%s), resuming release.", VersionCommit);
    return;
  }
  VersionCommit = trimmed(r.runOut({"git", "rev-parse", "HEAD"}));
  const std::string show = r.runOut({"git", "show", VersionCommit});
  rt::Writer* out = g.out != nullptr ? g.out : rt::Stdout();
  (void)out->Write(absl::StrFormat("About to tag the following commit as %s:\n\n%s\n\nOk? (y/n) ", Version, show));
  // Leaves after VersionCommit is set, so later steps have a commit to work with, but before the
  // operator is asked or a tag is made.
  if (g.dryRun) {
    (void)out->Write("dry-run\n");
    return;
  }
  auto answer = readWord(*g.in);
  if (!answer.ok()) fatal(absl::StrFormat("reading the answer: %s", answer.status().message()));
  // Only the exact word "y" goes on; "Y" and "yes" stop the task as "n" does.
  if (*answer != "y") abortTask("stopped");
  runner::Result tag = r.runErr({"git", "tag", Version, VersionCommit});
  // A tag that cannot be made is recorded as an error and nothing is pushed; a failed push aborts
  // the task instead.
  if (!tag.err.ok()) {
    logErrorLocking(absl::StrFormat("git tag failed: %s\n%s", tag.err.message(), tag.out));
    return;
  }
  r.run({"git", "push", "origin", Version});
}

std::string Work::gitHeadCommit() { return trimmed(runnerIn(Dir + "/gitwork").runOut({"git", "rev-parse", "HEAD"})); }

std::optional<std::string> Work::gitRemoteBranchCommit(const std::string& repo, const std::string& branch) {
  // The full ref name matters: ls-remote matches patterns against the end of a ref, so a bare "x"
  // would also find "refs/heads/a/x". When nothing matches, git still succeeds and prints nothing,
  // which is why empty output means there is no such branch.
  const std::string out = runnerIn(Dir).runOut({"git", "ls-remote", "--heads", repo, "refs/heads/" + branch});
  if (out.empty()) return std::nullopt;
  // A line reads "<hash>\trefs/heads/<branch>"; the hash is the part before the tab.
  return out.substr(0, out.find('\t'));
}

// A commit counts as its own ancestor. One that the clone does not hold makes git fail, which also
// gives false, so a security commit that was never merged is reported as absent.
bool Work::gitCommitExistsInBranch(const std::string& commit) {
  return runnerIn(Dir + "/gitwork").runErr({"git", "merge-base", "--is-ancestor", commit, "HEAD"}).err.ok();
}

void Work::mustIncludeSecurityBranch() {
  const std::string branch = absl::StrFormat("%s-security", ReleaseBranch);
  std::optional<std::string> head = gitRemoteBranchCommit(kSecurityRepo.Get(), branch);
  if (!head.has_value()) {
    logf("an associated security release branch %s does not exist; assuming it has been merged and deleted, so "
         "proceeding as usual",
         rt::Quote(branch));
    return;
  }
  if (gitCommitExistsInBranch(*head)) return;
  rt::log::Fatalf("release branch does not contain security release HEAD commit %s; aborting", rt::Quote(*head));
}

// A file that cannot be read aborts the task, while a missing version is only recorded, so the
// remaining checks can still report. For zu1.15.2 the text looked for is "zu1.15".
void Work::checkDocs() {
  const std::string path = Dir + "/gitwork/doc/contrib.html";
  auto doc = rt::ReadFile(path);
  if (!doc.ok()) fatal(absl::StrFormat("reading %s: %s", path, doc.status().message()));
  if (!absl::StrContains(*doc, major(Version))) {
    logErrorLocking(absl::StrFormat("doc/contrib.html does not list major version %s", major(Version)));
  }
}

std::string Work::writeVersion() {
  // Derived from the version alone, so preparing the same version again gives the same Change-Id
  // and the review server can match the commit to the existing change.
  const std::string changeID = "I" + rt::DigestHex(rt::DigestKind::kSHA1, "cmd/release-version-" + Version);
  const std::string path = Dir + "/gitwork/VERSION";
  // Written without a line feed at the end, because checkVersion compares the whole content with
  // Version.
  if (absl::Status s = rt::WriteFile(path, Version, 0666); !s.ok()) {
    fatal(absl::StrFormat("writing %s: %s", path, s.message()));
  }
  runner r = runnerIn(Dir + "/gitwork");
  r.run({"git", "add", "VERSION"});
  r.run({"git", "commit", "-m", absl::StrCat(Version, "\n\nChange-Id: ", changeID, "\n"), "VERSION"});
  // In a dry run the commit exists only in the local work tree, which the next gitCheckout
  // removes.
  if (g.dryRun) {
    rt::Writer* out = g.out != nullptr ? g.out : rt::Stdout();
    (void)out->Write(absl::StrFormat("\n### VERSION commit\n\n%s\n", r.runOut({"git", "show", "HEAD"})));
  } else if (Security) {
    r.run({"git", "revwright", "mail"});
  } else {
    r.run({"git", "revwright", "mail", "-trybot"});
  }
  return changeID;
}

// Reads the tree that gitCheckout cloned from the release branch, so the VERSION change must have
// been merged there first. The comparison is exact: "zu1.15.2\n" does not match "zu1.15.2".
void Work::checkVersion() {
  const std::string path = Dir + "/gitwork/VERSION";
  auto v = rt::ReadFile(path);
  if (!v.ok()) fatal(absl::StrFormat("reading %s: %s", path, v.status().message()));
  if (*v != Version) {
    logErrorLocking(absl::StrFormat("VERSION is %s; want %s. Did you run prepare and submit the CL?", rt::Quote(*v),
                                    rt::Quote(Version)));
  }
}

}  // namespace launcho
