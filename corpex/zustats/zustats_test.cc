/*
 * Tests the path mapping on its own and the file counts on small corpora built in memory. Builder
 * assembles one mutation from commits and refs, the test applies it to a corpus, and
 * topModifiedFiles then reads the project under the read lock.
 */
#include "corpex/zustats/zustats.h"

#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/testing_commits.h"
#include "gtest/gtest.h"

namespace zustats {
namespace {

// The last two rows must stay as they are: the old prefix counts only at the start of the path,
// and only as a whole directory name, so "src/pkgx/" does not match.
TEST(Zustats, ModernizeFilename) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"src/pkg/fmt/print.zu", "src/fmt/print.zu"},
      {"src/pkg/http/server.zu", "src/net/http/server.zu"},  // both steps
      {"src/http/server.zu", "src/net/http/server.zu"},
      {"src/net/http/server.zu", "src/net/http/server.zu"},
      {"doc/src/pkg/x", "doc/src/pkg/x"},
      {"src/pkgx/y", "src/pkgx/y"},
  };
  for (const Case& c : cases) EXPECT_EQ(modernizeFilename(c.in), c.want) << c.in;
}

// A fake object name padded to the 40 hex digits of a SHA-1; Hex(1001) ends in "3e9".
std::string Hex(int n) { return absl::StrFormat("%040x", n); }

// A review project's mutation: commits (with their files) and refs.
struct Builder {
  corpexpb::Mutation m;
  // The part before the slash is the host: the tests look this project up as "git.test" and "zu".
  Builder() { m.mutable_gerrit()->set_project("git.test/zu"); }
  Builder& Commit(int n, const std::string& msg, const std::vector<std::string>& files = {}) {
    corpexpb::GitCommit* c = m.mutable_gerrit()->add_commits();
    corpex::testutil::FillCommit(
        c, Hex(n), {.tree = Hex(999), .author = "A <1@srv>", .time = 1600000000 + n, .committer = "C <c@srv>", .message = msg});
    for (const std::string& f : files) c->mutable_diff_tree()->add_file()->set_file(f);
    return *this;
  }
  Builder& Ref(const std::string& name, int n) {
    corpexpb::GitRef* r = m.mutable_gerrit()->add_refs();
    r->set_ref(name);
    r->set_sha1(Hex(n));
    return *this;
  }
  // Change num: patch set 1 touching files, and its meta commit.
  Builder& Change(int num, const std::vector<std::string>& files, bool withMeta = true) {
    // Change 1 gets commit 1 at refs/changes/01/1/1 and meta commit 1001 at
    // refs/changes/01/1/meta. Change numbers must stay below 1000 to keep the two ranges of commit
    // numbers apart.
    Commit(num, "change\n", files);
    Ref(absl::StrFormat("refs/changes/%02d/%d/1", num % 100, num), num);
    if (withMeta) {
      Commit(1000 + num, "Create change\n\nPatch-set: 1\n");
      Ref(absl::StrFormat("refs/changes/%02d/%d/meta", num % 100, num), 1000 + num);
    }
    return *this;
  }
};

TEST(Zustats, TopModifiedFilesCountsCompleteChangesByModernPath) {
  corpex::Corpus c;
  Builder b;
  b.Change(1, {"src/pkg/http/server.zu", "README"});
  b.Change(2, {"src/net/http/server.zu", "src/fmt/print.zu"});
  b.Change(3, {"src/http/server.zu", "src/pkg/fmt/print.zu"});
  b.Change(4, {"README", "src/net/http/server.zu"}, /*withMeta=*/false);  // not complete: not counted
  c.addMutation(b.m);
  c.RLock();
  const corpex::GerritProject* p = c.Gerrit()->Project("git.test", "zu");
  ASSERT_NE(p, nullptr);
  std::vector<FileCount> all = topModifiedFiles(*p, 10);
  std::map<std::string, int> got;
  // The map compares the counts regardless of order. The order is checked separately by index
  // below, which works because the counts 3, 2 and 1 differ; ties would have no fixed order.
  for (const FileCount& f : all) got[f.File] = f.Count;
  EXPECT_EQ(got, (std::map<std::string, int>{{"src/net/http/server.zu", 3}, {"src/fmt/print.zu", 2}, {"README", 1}}));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].File, "src/net/http/server.zu");
  EXPECT_EQ(all[2].File, "README");

  std::vector<FileCount> two = topModifiedFiles(*p, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].File, "src/fmt/print.zu");
  // A limit of 0 means no paths, not all of them.
  EXPECT_TRUE(topModifiedFiles(*p, 0).empty());
  c.RUnlock();

  // A project whose changes are all incomplete lists nothing.
  corpex::Corpus bare;
  Builder only;
  only.Change(5, {"README"}, false);
  bare.addMutation(only.m);
  bare.RLock();
  EXPECT_TRUE(topModifiedFiles(*bare.Gerrit()->Project("git.test", "zu"), 3).empty());
  bare.RUnlock();
}

}  // namespace
}  // namespace zustats
