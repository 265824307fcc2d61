// Test support: a small world for the GitHub stand-in, shared by the
// client's and the stand-in's tests.
//
//   StandIn::Options o;
//   o.fixture = testutil::SampleFixture(75);
//   auto gh = StandIn::Start(o);  // token "t-gopher"
#ifndef ZU_PLATFORM_GITHUB_TESTING_FIXTURE_H_
#define ZU_PLATFORM_GITHUB_TESTING_FIXTURE_H_

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "platform/github/standin.h"

namespace platform::github::testutil {

// Users "gopher" (1) and "ann" (2); the token "t-gopher" of gopher, 100
// requests an hour; the repository zu/zu with labels "bug" (10) and
// "NeedsFix" (11), the open milestone 1 "Zu1.22" (id 20, due at 1000 s) and
// issues numbered 1..issues: ids 1000 + number, titled "issue N", by gopher
// (odd numbers) or ann, made at 1000000 + N s and updated at 2000000 + N s,
// each labelled "bug"; issue 1 on the milestone, issue 3 a pull request,
// issue 4 deleted.
inline Fixture SampleFixture(int issues) {
  Fixture f;
  f.users = {{1, "gopher"}, {2, "ann"}};
  f.tokens["t-gopher"] = {"gopher", 100};
  Repo r{"zu", "zu", {}, {{10, "bug"}, {11, "NeedsFix"}}, {{20, 1, "Zu1.22", false, absl::FromUnixSeconds(1000)}}};
  for (int n = 1; n <= issues; n++) {
    Issue i;
    i.id = 1000 + n;
    i.number = n;
    i.title = absl::StrCat("issue ", n);
    i.user = n % 2 ? "gopher" : "ann";
    i.created = absl::FromUnixSeconds(1000000 + n);
    i.updated = absl::FromUnixSeconds(2000000 + n);
    i.labels = {10};
    i.milestone = n == 1 ? 1 : 0;
    i.pull_request = n == 3;
    i.deleted = n == 4;
    r.issues.push_back(i);
  }
  f.repos.push_back(r);
  return f;
}

}  // namespace platform::github::testutil

#endif  // ZU_PLATFORM_GITHUB_TESTING_FIXTURE_H_
