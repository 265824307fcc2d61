/*
 * Collects commit authors from the git logs of the listed repositories and adds those missing to
 * the CONTRIBUTORS file of the current directory. gitAuthorEmails fetches the repositories one by
 * one and streams each log through a LineWriter into Harvest::addLogLine. Main then matches the
 * people against the file, asks GitHub about names that fail validName, appends, and sorts last.
 * The harvest also checks the file out from origin/master, so the file must be read after it. A
 * failed fetch, log or file step ends the run at once, while failed lookups are gathered and
 * reported at the end.
 */
#include "cmd/creditsync/creditsync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/creditsync/github.h"
#include "repos/repos.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/stdio.h"

namespace creditsync {

namespace {

// Writes to two writers (our standard error and a copy kept).
class TeeWriter : public rt::Writer {
 public:
  // Neither pointer is owned, so both targets must outlive the writer.
  TeeWriter(rt::Writer* a, std::string* kept) : a_(a), kept_(kept) {}
  absl::Status Write(std::string_view d) override {
    // Kept before forwarding, so the copy is complete even when the write to a_ fails.
    kept_->append(d);
    return a_->Write(d);
  }

 private:
  rt::Writer* a_;
  std::string* kept_;
};

// Hands each line (without its line feed) to fn as the bytes arrive; a
// line longer than kMaxLine is an error.
class LineWriter : public rt::Writer {
 public:
  explicit LineWriter(std::function<void(const std::string&)> fn) : fn_(std::move(fn)) {}
  absl::Status Write(std::string_view d) override {
    // A line may arrive over several calls, so the unfinished part stays in partial_: "ab" and
    // then "c\nd" hands on "abc" and keeps "d".
    for (char c : d) {
      if (c == '\n') {
        fn_(partial_);
        partial_.clear();
      } else if (partial_.size() == kMaxLine) {
        // A line feed is tested first, so a line of exactly kMaxLine bytes still passes and only
        // one more byte fails.
        return absl::ResourceExhaustedError("bufio.Scanner: token too long");
      } else {
        partial_.push_back(c);
      }
    }
    return absl::OkStatus();
  }
  // Call this once the input has ended, or a last line without a line feed is lost. Output that
  // ends in a line feed leaves nothing here, so no extra empty line is handed on.
  void Flush() {
    if (!partial_.empty()) fn_(partial_);
    partial_.clear();
  }

 private:
  std::function<void(const std::string&)> fn_;
  std::string partial_;
};

std::string Exists(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return "yes";
  // Only ENOENT means "no". On any other error the caller does not run zu get and goes on to git
  // fetch, whose failure ends the run.
  return errno == ENOENT ? "no" : "unknown";
}

std::string zuPath() {
  rt::Command c({"zu", "env", "ZUPATH"});
  c.stderr_writer = rt::Stderr();
  std::string out;
  if (absl::Status s = c.Output(&out); !s.ok()) rt::log::Fatalf("%s", s.message());
  std::string p(absl::StripAsciiWhitespace(out));
  // An empty path would turn the repository directories into "/src/...", so the run ends here.
  if (p.empty()) rt::log::Fatalf("no ZUPATH");
  return p;
}

// Every author of every repository, each address once, in the order met.
Harvest gitAuthorEmails() {
  Harvest h;
  const std::string zupath = zuPath();
  for (const std::string& entry : Builtin().repos) {
    rt::log::Printf("Processing repo: %s", entry);
    // "zu" is the checkout the program runs in. The others lie under their import path, such as
    // ZUPATH/src/zu.example/x/net.
    const std::string dir = entry == "zu" ? "." : zupath + "/src/" + entry;
    if (entry != "zu" && Exists(dir) == "no") {
      rt::log::Printf("zu get -d %s ...", entry);
      rt::Command get({"zu", "get", "-d", entry});
      std::string kept;
      TeeWriter tee(rt::Stderr(), &kept);
      get.stderr_writer = &tee;
      auto st = get.Run();
      absl::Status s = st.ok() ? (st->Success() ? absl::OkStatus() : absl::UnknownError(st->String())) : st.status();
      // zu get also fails for a repository without a root package, though the repository itself
      // has arrived, so that message is let through. If the directory were missing after all, the
      // fetch below would end the run.
      if (!s.ok() && !absl::StrContains(kept, " no Zu files ")) rt::log::Fatalf("%s", s.message());
    }
    rt::Command fetch({"git", "fetch"});
    fetch.dir = dir;
    std::string out;
    if (absl::Status s = fetch.CombinedOutput(&out); !s.ok()) {
      rt::log::Fatalf("Error updating repo %s: %s, %s", rt::Quote(entry), s.message(), out);
    }
    if (entry == "zu") {
      // The contributors file starts from the upstream version.
      rt::Command checkout({"git", "checkout", "origin/master", "--", "CONTRIBUTORS"});
      checkout.Run().IgnoreError();
      rt::Command reset({"git", "reset"});
      // git checkout with a path also stages the file; the reset clears the index and leaves the
      // work tree as it is.
      reset.Run().IgnoreError();
    }
    rt::Command log({"git", "log", "--format=%ae/%h/%an", "origin/master"});
    log.dir = dir;
    // Lines reach the harvest while git is still writing, so the whole log is never held in
    // memory.
    LineWriter lines([&](const std::string& line) { h.addLogLine(entry, line); });
    log.stdout_writer = &lines;
    log.stderr_writer = rt::Stderr();
    auto st = log.Run();
    if (!st.ok()) rt::log::Fatalf("%s", st.status().message());
    if (!st->Success()) rt::log::Fatalf("%s", st->String());
    lines.Flush();
  }
  rt::log::Printf("Done processing all repos.");
  rt::log::Print("");
  return h;
}

void Usage() {
  fputs("Usage:\n\n  $ cd $(zutip env ZUROOT)\n  $ creditmend\n\n", stderr);
}

}  // namespace

// Built on the first call and never freed, so references into the tables stay valid until the
// process ends.
const Tables& Builtin() {
  static const Tables* t = [] {
    auto* t = new Tables;
    const std::string x = repos::SubRepoImportPrefix();
    // The order decides which repository and commit a person is reported with: an address met in
    // "zu" keeps its commit there, whatever follows.
    t->repos = {"zu"};
    for (const char* name : {"arch", "benchmarks", "blog", "yard", "crypto", "debug", "example", "exp", "image",
                             "lint", "mobile", "mod", "net", "oauth2", "perf", "review", "sync", "sys", "talks",
                             "term", "text", "time", "tools", "tour", "vuln", "website"}) {
      t->repos.push_back(x + name);
    }
    t->repos.push_back("github.com/zuorg/editor-zu");
    t->repos.push_back("zu.source.zu.example/proposal.git");
    // Commits that only moved or imported history.
    t->uselessCommit = {"0a1b2c3", "1b2c3d4", "2c3d4e5", "3d4e5f6", "4e5f607", "5f60718",
                        "6071829", "718293a", "8293a4b", "93a4b5c", "a4b5c6d"};
    t->skipEmail = {"noreply-review@zu.example", "early@machine.(none)", "early@machine.local", "early@machine"};
    t->emailFix = {{"dev@old-laptop.local", "dev@zu.example"}, {"pat@localhost", "pat@zu.example"}};
    t->nameFix = {{"devx", "Dev Eloper"}, {"P. Atrick", "Pat Rick"}};
    return t;
  }();
  return *t;
}

bool validName(const std::string& name) {
  // Tested before the table, so no table entry can let through a name that breaks the line.
  if (name.find_first_of("\r\n<>") != std::string::npos) return false;
  if (auto it = Builtin().validNames.find(name); it != Builtin().validNames.end()) return it->second;
  return name.find(' ') != std::string::npos;
}

std::string Debug(const acLine& p) {
  std::string addr = p.email.size() == 1 ? p.email[0] : "[" + absl::StrJoin(p.email, " ") + "]";
  auto [org, repo] = githubOrgRepo(p);
  std::vector<std::string> last;
  // For "zu" rfind returns npos, and npos + 1 is 0, so the whole entry is kept.
  for (const std::string& r : p.repos) last.push_back(r.substr(r.rfind('/') + 1));
  // The set is ordered by full path, so the last elements need a sort of their own: "zu" and
  // "zu.example/x/net" give "net zu".
  std::sort(last.begin(), last.end());
  return absl::StrCat(p.name, " <", addr, "> ", GitHubWeb(), "/", org, "/", repo, "/commit/", p.firstCommit, " [",
                      absl::StrJoin(last, " "), "]");
}

void Harvest::addLogLine(const std::string& entry, const std::string& line) {
  // Only the first two slashes separate fields. The name comes last and may hold more of them, as
  // in "slash@x/7777777/Name/With/Slashes".
  size_t a = line.find('/');
  size_t b = a == std::string::npos ? std::string::npos : line.find('/', a + 1);
  if (b == std::string::npos) {
    rt::log::Printf("Repo %s: malformed git log line %s", rt::Quote(entry), rt::Quote(line));
    return;
  }
  std::string email = line.substr(0, a), hash = line.substr(a + 1, b - a - 1), name = line.substr(b + 1);
  const Tables& t = Builtin();
  // Git may print more than 7 digits, so only the first 7 are compared: "0a1b2c3ff" is skipped for
  // "0a1b2c3". A shorter hash never matches.
  if (hash.size() >= 7 && t.uselessCommit.count(hash.substr(0, 7))) return;
  for (const std::string& phrase : t.debugPeople) {
    if (absl::StrContains(line, phrase)) {
      rt::log::Printf("DEBUG(%s): Repo %s, email %s, commit %s, name %s", rt::Quote(phrase), rt::Quote(entry),
                      rt::Quote(email), hash, rt::Quote(name));
    }
  }
  // Skipping looks at the address as git has it, so it has to come before the correction.
  if (t.skipEmail.count(email)) return;
  if (auto it = t.emailFix.find(email); it != t.emailFix.end()) email = it->second;
  if (auto it = t.nameFix.find(name); it != t.nameFix.end()) name = it->second;
  // The corrected address is the key, so commits under an old and a new address fall to one
  // person. A later line adds its repository only; the first name and commit stay.
  if (auto it = byEmail.find(email); it != byEmail.end()) {
    it->second->repos.insert(entry);
    return;
  }
  auto p = std::make_shared<acLine>();
  p->name = name;
  p->email = {email};
  p->repos = {entry};
  p->firstRepo = entry;
  p->firstCommit = hash;
  // people owns the person and byEmail only points to it. The pointer survives growth of the
  // vector because the acLine is on the heap, but it must be taken before p is moved away.
  byEmail[email] = p.get();
  people.push_back(std::move(p));
}

// Returns 0 also when there are warnings, 1 when a GitHub lookup failed and 2 for malformed flags.
int Main(int argc, char** argv) {
  rt::InitProcess();
  rt::log::SetFlags(rt::log::kNoFlags);
  rt::FlagSet fs("creditsync");
  fs.SetUsage([&fs] {
    Usage();
    fs.PrintDefaults();
  });
  if (absl::Status s = fs.ParseArgs(std::vector<std::string>(argv + 1, argv + argc)); !s.ok()) {
    return absl::IsCancelled(s) ? 0 : 2;  // help, or a malformed flag
  }

  Harvest h = gitAuthorEmails();
  auto file = ReadACFile("CONTRIBUTORS");
  if (!file.ok()) rt::log::Fatalf("%s", file.status().message());
  std::vector<std::string> actions, warnings, errors;
  GitHub gh({.api = GitHubAPI()});
  for (const auto& person : h.people) {
    acLine& p = *person;
    // People listed by address drop out before any lookup, so an unusual git name of theirs costs
    // no request.
    if (file->ContainsEmail(p)) continue;
    if (!validName(p.name)) {
      auto info = gh.FetchGitHubInfo(rt::Background(), p);
      if (!info.ok()) {
        errors.push_back(absl::StrCat("Error fetching GitHub name for ", Debug(p), ": ", info.status().message(), "\n"));
        continue;
      }
      // Two layers: a failed info is an error, while an empty value means that no account is
      // linked to the commit.
      if (!info->has_value()) {
        warnings.push_back(absl::StrCat("There is no GitHub user associated with ", Debug(p), ", skipping\n"));
        continue;
      }
      const GitHubInfo& gi = **info;
      // GitHub's name has to pass the same test, since a line end inside it would start another
      // line in the file.
      if (validName(gi.Name)) {
        actions.push_back(absl::StrCat("Used GitHub name ", rt::Quote(gi.Name), " for ", Debug(p), "\n"));
        // Changed only after the report entry is built, so Debug still shows the name git had.
        p.name = gi.Name;
      } else if ((gi.Name.empty() || gi.Name == gi.Login) && p.name == gi.Login) {
        actions.push_back(absl::StrCat("Used GitHub User @", gi.Login, " (", gi.ID, ") form for ", Debug(p), "\n"));
        p.name = absl::StrCat("GitHub User @", gi.Login, " (", gi.ID, ")");
      } else {
        warnings.push_back(absl::StrCat("Found invalid-looking name ", rt::Quote(gi.Name), " for GitHub user @",
                                        gi.Login, ", skipping ", Debug(p), "\n"));
        continue;
      }
    }
    // Checked again with the final name: "Zoe Zed <zoe-other@x>" is not added next to a listed
    // "Zoe Zed". People added earlier in this loop count too.
    if (file->Contains(p)) continue;
    if (absl::Status s = file->addLine(p); !s.ok()) rt::log::Fatalf("%s", s.message());
    actions.push_back(absl::StrCat("Added ", p.name, " <", p.firstEmail(), ">\n"));
  }
  if (!actions.empty()) {
    std::sort(actions.begin(), actions.end());
    std::string out = "Actions taken (relative to CONTRIBUTORS at origin/master):\n" + absl::StrJoin(actions, "");
    rt::Stdout()->Write(out).IgnoreError();
  }
  // Runs even after failed lookups, so the lines added so far are in order before status 1 is
  // returned.
  if (absl::Status s = sortACFile("CONTRIBUTORS"); !s.ok()) {
    rt::log::Fatalf("Error sorting CONTRIBUTORS file: %s", s.message());
  }
  if (!errors.empty()) {
    rt::log::Print("\nExiting with errors:");
    std::sort(errors.begin(), errors.end());
    rt::Stderr()->Write(absl::StrJoin(errors, "")).IgnoreError();
    return 1;
  }
  if (!warnings.empty()) {
    rt::log::Print("\nExiting with warnings:");
    std::sort(warnings.begin(), warnings.end());
    rt::Stderr()->Write(absl::StrJoin(warnings, "")).IgnoreError();
  }
  return 0;
}

}  // namespace creditsync
