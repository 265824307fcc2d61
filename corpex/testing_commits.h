// Test support: git commits made by hand for the corpus, as the mutations
// and commit objects the log carries.
//
//   src.AddPass({Ev(Commit('b', {'a'})), Ev(Commit('a')), EndEv()});
//   c->set_raw(RawCommit({.tree = H(999), .parents = {H(1)}, .author = "Ann <ann@x>", .time = 1000}));
//
// Every field has a default, so a test names only what it looks at.
#ifndef ZU_CORPEX_TESTING_COMMITS_H_
#define ZU_CORPEX_TESTING_COMMITS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corpex/corpexpb/corpex.pb.h"

namespace corpex::testutil {

// The 40-digit hash that is the character c forty times ("aaa...a").
std::string Hex(char c);

// The text of a commit object: "tree", one "parent" line each, "author",
// "committer", an empty line and the message.
struct CommitText {
  std::string tree = std::string(40, 'e');
  std::vector<std::string> parents{};
  std::string author = "A <a>";  // "Name <address>"
  int64_t time = 1;              // the author's time, Unix seconds
  std::string committer{};       // empty: the author
  int64_t commit_time = -1;      // negative: the author's time
  std::string message = "message\n";
  std::string zone = "+0000";    // the zone both times are written in
};
std::string RawCommit(const CommitText& t);

// Sets c to the commit sha1 whose object is t.
void FillCommit(corpexpb::GitCommit* c, const std::string& sha1, const CommitText& t = {});

// A git mutation of repository repo: the commit sha1 whose object is t.
corpexpb::Mutation CommitMutation(const std::string& sha1, const CommitText& t = {}, const std::string& repo = "zu");

// The commit Hex(h) of repository "zu" whose parents are Hex(p) for each
// p, in that order.
corpexpb::Mutation Commit(char h, const std::vector<char>& parents = {});

}  // namespace corpex::testutil

#endif  // ZU_CORPEX_TESTING_COMMITS_H_
