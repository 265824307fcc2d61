// Test helper: a git repository shaped like a review server's, built with
// plain git commands: branches, and changes with patch-set refs
// ("refs/changes/NN/N/PS") and meta refs ("refs/changes/NN/N/meta") whose
// commits carry the review server's footers. Serve it to the corpus with
// gerrit::gerrittest::Server::SetGitRepo or any git URL.
//
//   corpex::testutil::ReviewRepo repo(dir);
//   repo.Branch("refs/heads/master", "main", "v1\n");
//   std::string c = repo.PatchSet(7, 1, "a\n");
//   repo.Meta(7, "Update patch set 1\n\nPatch Set 1: Code-Review+2\n\nPatch-set: 1\nLabel: Code-Review=+2");
//
// A failed git command fails the running test (EXPECT) and gives its
// output. Not thread-safe.
#ifndef ZU_CORPEX_TESTING_REVIEW_REPO_H_
#define ZU_CORPEX_TESTING_REVIEW_REPO_H_

#include <filesystem>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"

namespace corpex::testutil {

// git with fixed identities and ticking dates.
class Git {
 public:
  std::string Run(const std::string& dir, std::vector<std::string> args, const std::string& in = "") {
    args.insert(args.begin(), "git");
    rt::Command cmd(args);
    cmd.dir = dir;
    std::vector<std::string> env = rt::Environ();
    for (const char* kv : {"GIT_COMMITTER_NAME=Srv", "GIT_COMMITTER_EMAIL=srv@example", "GIT_CONFIG_NOSYSTEM=1"}) {
      env.push_back(kv);
    }
    env.push_back("GIT_AUTHOR_NAME=" + author_name_);
    env.push_back("GIT_AUTHOR_EMAIL=" + author_email_);
    env.push_back(absl::StrCat("GIT_AUTHOR_DATE=", base_ + tick_, " +0000"));
    env.push_back(absl::StrCat("GIT_COMMITTER_DATE=", base_ + tick_, " +0000"));
    tick_ += 60;
    cmd.env = env;
    rt::StringReader r(in);
    cmd.stdin_reader = &r;
    std::string out;
    absl::Status s = cmd.CombinedOutput(&out);
    EXPECT_TRUE(s.ok()) << absl::StrJoin(args, " ") << ": " << s << "\n" << out;
    return std::string(absl::StripTrailingAsciiWhitespace(out));
  }

  // Dates from here on count up from this Unix time (by default one in 2017).
  void SetBaseTime(int64_t seconds) {
    base_ = seconds;
    tick_ = 0;
  }
  // The author of the commits made from here on (by default the account
  // "Gerrit User 5 <5@srv>", whose commits the meta commits are).
  void SetAuthor(std::string name, std::string email) {
    author_name_ = std::move(name);
    author_email_ = std::move(email);
  }

 private:
  std::string author_name_ = "Gerrit User 5", author_email_ = "5@srv";
  int64_t base_ = 1500000000;
  int tick_ = 0;
};

// A repository shaped like a review server's: a master branch, and changes
// with patch-set refs and meta refs whose commits carry footers.
struct ReviewRepo {
  Git git;
  std::string dir, empty;
  std::map<std::string, std::string> tips;
  // The repository at d, made (master its first branch) when d holds
  // none; an existing one, such as a fixture, keeps its history.
  explicit ReviewRepo(std::string d) : dir(std::move(d)) {
    std::filesystem::create_directories(dir);
    if (!std::filesystem::exists(dir + "/.git") && !std::filesystem::exists(dir + "/HEAD")) {
      git.Run(dir, {"init", "-q", "-b", "master"});
    }
    git.Run(dir, {"config", "uploadpack.allowAnySHA1InWant", "true"});
    empty = git.Run(dir, {"mktree"});
  }
  std::string Commit(const std::string& file, const std::string& body, const std::string& msg,
                     const std::string& parent) {
    std::string blob = git.Run(dir, {"hash-object", "-w", "--stdin"}, body);
    std::string tree = git.Run(dir, {"mktree"}, absl::StrCat("100644 blob ", blob, "\t", file, "\n"));
    std::vector<std::string> args = {"commit-tree", tree, "-m", msg};
    if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    return git.Run(dir, args);
  }
  void SetRef(const std::string& name, const std::string& h) { git.Run(dir, {"update-ref", name, h}); }
  std::string Branch(const std::string& name, const std::string& file, const std::string& body) {
    std::string& tip = tips[name];
    tip = Commit(file, body, "work on " + file, tip);
    SetRef(name, tip);
    return tip;
  }
  // A new patch set ps of change n (its commit a child of master) and the
  // meta commit that records it; its message is "Change n vps", or text,
  // and the Change-Id footer.
  std::string PatchSet(int n, int ps, const std::string& body, const std::string& text = "") {
    std::string base = git.Run(dir, {"rev-parse", "refs/heads/master"});
    std::string c = Commit(absl::StrCat("f", n), body,
                           absl::StrCat(text.empty() ? absl::StrCat("Change ", n, " v", ps) : text, "\n\nChange-Id: I",
                                        std::string(40, 'b')),
                           base);
    std::string prefix = absl::StrFormat("refs/changes/%02d/%d/", n % 100, n);
    SetRef(prefix + std::to_string(ps), c);
    Meta(n, absl::StrCat("Update patch set ", ps, "\n\nUploaded patch set ", ps, ".\n\nPatch-set: ", ps,
                         ps == 1 ? "\nBranch: refs/heads/master\nStatus: new" : "", "\nCommit: ", c,
                         "\nTag: autogenerated:gerrit:newPatchSet"));
    return c;
  }
  void Meta(int n, const std::string& msg) {
    std::string ref = absl::StrFormat("refs/changes/%02d/%d/meta", n % 100, n);
    std::vector<std::string> args = {"commit-tree", empty, "-m", msg};
    std::string old = git.Run(dir, {"for-each-ref", "--format=%(objectname)", ref});
    if (!old.empty()) args.insert(args.end(), {"-p", old});
    SetRef(ref, git.Run(dir, args));
  }
};

}  // namespace corpex::testutil

#endif  // ZU_CORPEX_TESTING_REVIEW_REPO_H_
