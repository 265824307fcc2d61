// Test support for the GitHub side of the corpus: a stand-in fixture of
// generated issues, and the field-by-field comparison of a repository in
// the model with what GitHub lists.
#ifndef ZU_CORPEX_TESTING_GITHUB_H_
#define ZU_CORPEX_TESTING_GITHUB_H_

#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "corpex/github.h"
#include "platform/github/client.h"
#include "platform/github/standin.h"

namespace corpex::testutil {

// The stand-in's users and the token "t-bot" (limit: limit requests an hour).
inline void GitHubUsers(platform::github::Fixture& f, int limit = 5000) {
  f.users = {{1, "alice"}, {2, "bob"}, {3, "carol"}, {4, "bot"}};
  f.tokens["t-bot"] = {"bot", limit};
}

// A repository of issues numbered 1..n (ids idBase + number) with labels,
// milestones, assignees, closed, locked and pull-request ones; the numbers
// in deleted are deleted issues.
inline platform::github::Repo GitHubRepoFixture(const std::string& owner, const std::string& name, int n,
                                                int64_t idBase, const std::set<int64_t>& deleted = {}) {
  platform::github::Repo r;
  r.owner = owner;
  r.name = name;
  r.labels = {{idBase + 101, "bug"}, {idBase + 102, "NeedsFix"}, {idBase + 103, "Documentation"}};
  const absl::Time t0 = absl::FromUnixSeconds(1767225600);  // 2026-01-01
  r.milestones = {{idBase + 201, 1, "Zu1.22", false, t0}, {idBase + 202, 2, "Zu1.23", true, t0}};
  const char* users[] = {"alice", "bob", "carol"};
  for (int k = 1; k <= n; k++) {
    platform::github::Issue i;
    i.id = idBase + 100000 + k;
    i.number = k;
    i.title = absl::StrCat("issue ", k, " of ", name);
    i.body = absl::StrCat("what happened in ", k);
    i.user = users[k % 3];
    if (k % 5 == 0) i.assignees = {users[(k + 1) % 3]};
    if (k % 3 != 0) i.labels.push_back(idBase + 101 + k % 3);
    i.milestone = k % 4 == 0 ? 1 + (k / 4) % 2 : 0;
    i.pull_request = k % 6 == 0;
    i.locked = k % 11 == 0;
    i.created = t0 + absl::Minutes(k);
    i.updated = t0 + absl::Minutes(k) + absl::Seconds(30);
    if (k % 7 == 0) {
      i.closed = true;
      i.closed_at = i.updated;
      i.closed_by = "carol";
    }
    i.deleted = deleted.count(k) > 0;
    r.issues.push_back(i);
  }
  return r;
}

// Every issue GitHub lists for the repository (state "all").
inline absl::StatusOr<std::vector<platform::github::IssueRecord>> ListAllIssues(const rt::Context& ctx,
                                                                                platform::github::Client& c,
                                                                                const std::string& owner,
                                                                                const std::string& repo) {
  std::vector<platform::github::IssueRecord> out;
  for (int page = 1; page != 0;) {
    rt::http::Values q;
    q.Set("state", "all");
    q.Set("per_page", "100");
    q.Set("page", std::to_string(page));
    auto got = c.ListIssues(ctx, owner, repo, q);
    if (!got.ok()) return got.status();
    out.insert(out.end(), got->items.begin(), got->items.end());
    page = got->response.next;
  }
  return out;
}

// What differs between the model's repository and GitHub's issues, one line
// each (empty: they agree field for field); the deleted numbers must be
// marked as not existing, and the model must hold no other issue. The
// caller holds the corpus read lock.
inline std::vector<std::string> GitHubDiffs(const GitHubRepo& r, const std::vector<platform::github::IssueRecord>& gh,
                                            const std::set<int64_t>& deleted) {
  std::vector<std::string> out;
  auto logins = [](const std::vector<const GitHubUser*>& us) {
    std::vector<std::string> v;
    for (const GitHubUser* u : us) v.push_back(u ? u->Login : "");
    return absl::StrJoin(v, ",");
  };
  std::set<int64_t> seen;
  for (const platform::github::IssueRecord& g : gh) {
    seen.insert(g.Number);
    const GitHubIssue* m = r.Issue(static_cast<int32_t>(g.Number));
    auto diff = [&](const char* what, const std::string& model, const std::string& github) {
      if (model != github) out.push_back(absl::StrCat("#", g.Number, " ", what, ": ", model, " vs ", github));
    };
    if (m == nullptr) {
      out.push_back(absl::StrCat("#", g.Number, " missing"));
      continue;
    }
    diff("id", std::to_string(m->ID), std::to_string(g.ID));
    diff("title", m->Title, g.Title);
    diff("body", m->Body, g.Body);
    diff("closed", m->Closed ? "y" : "n", g.State == "closed" ? "y" : "n");
    diff("locked", m->Locked ? "y" : "n", g.Locked ? "y" : "n");
    diff("pull request", m->PullRequest ? "y" : "n", g.PullRequest ? "y" : "n");
    diff("not exist", m->NotExist ? "y" : "n", "n");
    diff("user", m->User ? m->User->Login : "", g.User ? g.User->Login : "");
    std::vector<std::string> ga;
    for (const auto& a : g.Assignees) ga.push_back(a.Login);
    diff("assignees", logins(m->Assignees), absl::StrJoin(ga, ","));
    std::set<std::string> ml, gl;
    for (const auto& [id, l] : m->Labels) ml.insert(l->Name);
    for (const auto& l : g.Labels) gl.insert(l.Name);
    diff("labels", absl::StrJoin(ml, ","), absl::StrJoin(gl, ","));
    diff("milestone", m->Milestone == nullptr ? "?" : m->Milestone->IsNone() ? "" : m->Milestone->Title,
         g.Milestone ? g.Milestone->Title : "");
    diff("created", absl::FormatTime(m->Created), absl::FormatTime(g.CreatedAt));
    diff("updated", absl::FormatTime(m->Updated), absl::FormatTime(g.UpdatedAt));
    diff("closed at", absl::FormatTime(m->ClosedAt), absl::FormatTime(g.ClosedAt));
  }
  for (int64_t n : deleted) {
    const GitHubIssue* m = r.Issue(static_cast<int32_t>(n));
    if (m == nullptr || !m->NotExist) out.push_back(absl::StrCat("#", n, " not marked as not existing"));
    seen.insert(n);
  }
  (void)r.ForeachIssue([&](const GitHubIssue& i) {
    if (!seen.count(i.Number)) out.push_back(absl::StrCat("#", i.Number, " only in the model"));
    return absl::OkStatus();
  });
  return out;
}

}  // namespace corpex::testutil

#endif  // ZU_CORPEX_TESTING_GITHUB_H_
