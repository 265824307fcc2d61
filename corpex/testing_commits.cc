/*
 * Builds git commit mutations for tests out of a CommitText: its object text is written first,
 * then paired with a hash and a repository name. The hash is the caller's choice and is not
 * computed from the text, so the two need not agree.
 */
#include "corpex/testing_commits.h"

#include "absl/strings/str_cat.h"

namespace corpex::testutil {

std::string Hex(char c) { return std::string(40, c); }

std::string RawCommit(const CommitText& t) {
  std::string s = absl::StrCat("tree ", t.tree, "\n");
  for (const std::string& p : t.parents) absl::StrAppend(&s, "parent ", p, "\n");
  absl::StrAppend(&s, "author ", t.author, " ", t.time, " ", t.zone, "\n");
  absl::StrAppend(&s, "committer ", t.committer.empty() ? t.author : t.committer, " ",
                  t.commit_time < 0 ? t.time : t.commit_time, " ", t.zone, "\n\n", t.message);
  return s;
}

void FillCommit(corpexpb::GitCommit* c, const std::string& sha1, const CommitText& t) {
  c->set_sha1(sha1);
  c->set_raw(RawCommit(t));
}

corpexpb::Mutation CommitMutation(const std::string& sha1, const CommitText& t, const std::string& repo) {
  corpexpb::Mutation m;
  m.mutable_git()->mutable_repo()->set_zu_repo(repo);
  FillCommit(m.mutable_git()->mutable_commit(), sha1, t);
  return m;
}

corpexpb::Mutation Commit(char h, const std::vector<char>& parents) {
  CommitText t;
  // Parent order is kept, as RawCommit writes the parent lines in this order.
  for (char p : parents) t.parents.push_back(Hex(p));
  return CommitMutation(Hex(h), t);
}

}  // namespace corpex::testutil
