// dashlyn's pages on a generated corpus the size of the project's: the
// rebuild of each page's data (the first request after the corpus moved
// pays it, holding the write lock) and the render of a built page as a
// reader gets it over HTTP (p50, p99), beside the peer of a rebuild: a bare
// walk over the same issues and open changes with their messages, which no
// rebuild can beat.
//
//   dashlyn_pages_benchmark [-issues 30000] [-changes 5000] [-messages 20] [-renders 200]
//
// The generator writes the corpus as mutations into a disk log (the form
// corpexd's log replays in) and the server loads it: issues of the main
// repository over release milestones, labels and directory titles; open
// changes of four projects, each with a patch set and its review messages
// (votes, "R=" annotations, reviewer footers, hashtags); the workshop issue
// with 100 of the change owners registered. A page is one row
// of kPages: its path and its rebuild.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "corpex/mutlog.h"
#include "corpex/testing_commits.h"
#include "dashlyn/server.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/testing_bench.h"
#include "runtime/testing_env.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

struct Size {
  int issues = 30000, changes = 5000, messages = 20;
};

// The corpus's "now": the generated history ends here.
absl::Time Now() { return absl::FromCivil(absl::CivilSecond(2020, 3, 10, 12, 0, 0), absl::UTCTimeZone()); }

uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A made-up object name (salt keeps kinds apart).
std::string Hash(uint64_t i, uint64_t salt) {
  std::string out;
  for (int w = 0; w < 3; w++) absl::StrAppend(&out, absl::Hex(Mix(i * 4 + w + salt * 0x1000000000ULL), absl::kZeroPad16));
  return out.substr(0, 40);
}

void SetTime(google::protobuf::Timestamp* ts, absl::Time t) { ts->set_seconds(absl::ToUnixSeconds(t)); }

// ---- The generator ----

constexpr const char* kMilestones[] = {"Zu1.14", "Zu1.14.3", "Zu1.15", "Zu1.16", "Unplanned", "Zu1.13"};
constexpr const char* kLabels[] = {"release-blocker", "early-in-cycle", "Performance", "Proposal", "help wanted"};
constexpr const char* kProjects[] = {"zu", "tools", "net", "crypto"};

std::string Dir(uint64_t r) { return absl::StrCat(r % 3 == 0 ? "cmd/" : "", "pkg", r % 300); }

corpexpb::Mutation RepoMutation() {
  corpexpb::Mutation m;
  auto* g = m.mutable_github();
  g->set_owner("zuorg");
  g->set_repo("zu");
  for (int i = 0; i < 5; i++) {
    auto* l = g->add_labels();
    l->set_id(100 + i);
    l->set_name(kLabels[i]);
  }
  for (int i = 0; i < 6; i++) {
    auto* ms = g->add_milestones();
    ms->set_id(200 + i);
    ms->set_number(1 + i);
    ms->set_title(kMilestones[i]);
    if (i == 5) ms->mutable_closed()->set_val(true);
  }
  return m;
}

corpexpb::Mutation IssueMutation(int n) {
  const uint64_t r = Mix(static_cast<uint64_t>(n));
  corpexpb::Mutation m;
  auto* im = m.mutable_github_issue();
  im->set_owner("zuorg");
  im->set_repo("zu");
  im->set_number(n);
  im->set_id(1000000 + n);
  const std::string title = r % 10 == 0   ? absl::StrCat("proposal: idea ", n)
                            : r % 7 == 0  ? absl::StrCat(Dir(r), ", ", Dir(r >> 9), ": two directories ", n)
                            : r % 11 == 0 ? absl::StrCat("no directory in title ", n)
                                          : absl::StrCat(Dir(r), ": issue ", n);
  im->set_title(title);
  im->set_body("The issue's text.");
  const absl::Time created = Now() - absl::Hours(24 * 400) + absl::Minutes(n * 19 % (400 * 24 * 60));
  SetTime(im->mutable_created(), created);
  const bool closed = (r >> 8) % 10 < 4;
  const absl::Time updated = std::min(Now(), created + absl::Hours(static_cast<int64_t>((r >> 12) % 2000)));
  SetTime(im->mutable_updated(), updated);
  if (closed) {
    im->mutable_closed()->set_val(true);
    SetTime(im->mutable_closed_at(), updated);
  }
  // Half the issues in a milestone, most of those in the current one.
  const uint64_t ms = (r >> 16) % 20;
  if (ms < 10) {
    const int which = ms < 5 ? 2 : static_cast<int>(ms % 6);
    im->set_milestone_id(200 + which);
    im->set_milestone_num(1 + which);
    im->set_milestone_title(kMilestones[which]);
  } else {
    im->set_no_milestone(true);
  }
  for (int l = 0; l < 5; l++) {
    if ((r >> (24 + l * 3)) % 8 == 0) {
      auto* al = im->add_add_label();
      al->set_id(100 + l);
      al->set_name(kLabels[l]);
    }
  }
  im->set_pull_request((r >> 40) % 15 == 0);
  return m;
}

// Change n: its patch set and messages review messages as meta commits,
// in one mutation of its project.
corpexpb::Mutation ChangeMutation(int n, const Size& size) {
  const uint64_t r = Mix(static_cast<uint64_t>(n) + 77);
  const std::string project = kProjects[n % 4 == 0 ? 1 + (n / 4) % 3 : 0];
  corpexpb::Mutation m;
  auto* g = m.mutable_gerrit();
  g->set_project(absl::StrCat(corpex::ZuGitHost(), "/", project));
  const int64_t t0 = absl::ToUnixSeconds(Now() - absl::Hours(24 * 200)) + n * 3000;
  const uint64_t owner = r % 400;
  const std::string ps = Hash(n, 1);
  const std::string ownerID = absl::StrCat("Owner ", owner, " <owner", owner, "@zu.example>");
  corpex::testutil::FillCommit(
      g->add_commits(), ps,
      {.tree = Hash(n, 2), .parents = {}, .author = ownerID, .time = t0, .committer = {}, .commit_time = -1,
       .message = absl::StrCat(Dir(r), ": change ", n, " of the generated reviews\n\nSome text about it.\n\n",
                               r % 5 == 0 ? absl::StrCat("Fixes #", 1 + (r >> 8) % size.issues, "\n") : "",
                               "Change-Id: I", Hash(n, 3), "\n")});
  std::string parent;
  for (int i = 0; i < size.messages; i++) {
    const uint64_t v = Mix(r + static_cast<uint64_t>(i));
    const uint64_t who = i == 0 ? owner : v % 400;
    std::string msg;
    if (i == 0) {
      msg = absl::StrCat("Create change\n\nUploaded patch set 1.\n\nPatch-set: 1\nBranch: refs/heads/master\n",
                         "Status: new\nCommit: ", ps, "\n");
    } else {
      const int vote = static_cast<int>(v % 5) - 2;
      std::string text = v % 13 == 0 ? "R=Zu1.15" : v % 17 == 0 ? "R=close" : "Thanks, one more thing.";
      msg = absl::StrCat("Update patch set 1\n\nPatch Set 1: Code-Review", vote >= 0 ? "+" : "", vote, "\n\n", text,
                         "\n\nPatch-set: 1\nLabel: Code-Review=", vote >= 0 ? "+" : "", vote, "\n");
      if (v % 7 == 0) absl::StrAppend(&msg, "Reviewer: Owner ", who, " <", who, "@review-instance.example>\n");
      if (v % 29 == 0) absl::StrAppend(&msg, "Hashtags: ", v % 2 ? "wait-author" : "later", "\n");
    }
    const std::string h = Hash(static_cast<uint64_t>(n) * 64 + static_cast<uint64_t>(i), 4);
    const int64_t t = t0 + 600 * (i + 1);
    corpex::testutil::FillCommit(g->add_commits(), h,
                                 {.tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904",
                                  .parents = parent.empty() ? std::vector<std::string>{} : std::vector<std::string>{parent},
                                  .author = absl::StrCat("Owner ", who, " <", who, "@review-instance.example>"),
                                  .time = t,
                                  .committer = "Review Server <noreply@review-instance.example>",
                                  .commit_time = -1,
                                  .message = msg});
    parent = h;
  }
  const std::string prefix = absl::StrFormat("refs/changes/%02d/%d/", n % 100, n);
  auto* ref = g->add_refs();
  ref->set_ref(prefix + "1");
  ref->set_sha1(ps);
  ref = g->add_refs();
  ref->set_ref(prefix + "meta");
  ref->set_sha1(parent);
  return m;
}

// The workshop issue (in place of the generated issue of its number): the
// first 100 owners' accounts registered.
corpexpb::Mutation WorkshopMutation() {
  corpexpb::Mutation m;
  auto* im = m.mutable_github_issue();
  im->set_owner("zuorg");
  im->set_repo("zu");
  im->set_number(dashlyn::kWorkshopIssue);
  im->set_id(1000000 + dashlyn::kWorkshopIssue);
  im->set_title("workshop: register here");
  SetTime(im->mutable_created(), Now() - absl::Hours(24 * 365));
  SetTime(im->mutable_updated(), Now() - absl::Hours(24 * 365));
  for (int k = 0; k < 100; k++) {
    auto* c = im->add_comment();
    c->set_id(5000000 + k);
    c->mutable_user()->set_id(7000000 + k);
    c->mutable_user()->set_login(absl::StrCat("participant", k));
    c->set_body(absl::StrCat("I am ", k));
    SetTime(c->mutable_created(), Now() - absl::Hours(24 * 364) + absl::Minutes(k));
    SetTime(c->mutable_updated(), Now() - absl::Hours(24 * 364) + absl::Minutes(k));
  }
  return m;
}

// Writes the generated corpus into a disk log in dir.
absl::Status Generate(const std::string& dir, const Size& size) {
  RT_RETURN_IF_ERROR(rt::MkdirAll(dir));
  auto log = corpex::NewDiskMutationLogger(dir);
  RT_RETURN_IF_ERROR(log->LogUnsynced(RepoMutation()));
  for (int n = 1; n <= size.issues; n++) {
    RT_RETURN_IF_ERROR(log->LogUnsynced(n == dashlyn::kWorkshopIssue ? WorkshopMutation() : IssueMutation(n)));
  }
  if (size.issues < dashlyn::kWorkshopIssue) RT_RETURN_IF_ERROR(log->LogUnsynced(WorkshopMutation()));
  for (int n = 1; n <= size.changes; n++) RT_RETURN_IF_ERROR(log->LogUnsynced(ChangeMutation(n, size)));
  return log->Log(RepoMutation());
}

// ---- The pages ----

struct Page {
  std::string path;
  std::function<void(dashlyn::server&)> rebuild;
};

// Each page's route and rebuild.
const std::vector<Page>& Pages() {
  static const std::vector<Page> pages = {
      {"/release", [](dashlyn::server& s) { s.updateReleaseData(); }},
      {"/reviews", [](dashlyn::server& s) { s.updateReviewsData(); }},
      {"/stats", [](dashlyn::server& s) { s.updateStatsData(); }},
      // The feed's update of a loop pass, the first one scoring the
      // registered participants' changes.
      {"/_/activities", [](dashlyn::server& s) { s.updateActivities(); }},
  };
  return pages;
}

// The peer: every issue and every open change with its messages visited.
int64_t Walk(const corpex::Corpus& c) {
  int64_t n = 0;
  c.GitHub()->Repo("zuorg", "zu")->ForeachIssue([&](const corpex::GitHubIssue& i) {
    n += static_cast<int64_t>(i.Title.size());
    return absl::OkStatus();
  }).IgnoreError();
  c.Gerrit()->ForeachProjectUnsorted([&](corpex::GerritProject* p) {
    return p->ForeachOpenCL([&](corpex::GerritCL* cl) {
      for (const auto& m : cl->Messages) n += static_cast<int64_t>(m->Message.size());
      return absl::OkStatus();
    });
  }).IgnoreError();
  return n;
}

double Ms(absl::Duration d) { return absl::ToDoubleMilliseconds(d); }

std::string TemplateDir() {
  const std::string src = rt::testutil::SourceDir() + "/dashlyn/templates";
  if (std::filesystem::exists(src + "/release.tmpl")) return src;
  return rt::testutil::BinaryDir() + "/../dashlyn/templates";
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("dashlyn_pages_benchmark");
  Size size;
  int renders = 200;
  flags.Int(&size.issues, "issues", size.issues, "issues of the main repository");
  flags.Int(&size.changes, "changes", size.changes, "open changes");
  flags.Int(&size.messages, "messages", size.messages, "review messages of each change");
  flags.Int(&renders, "renders", renders, "requests of each built page");
  flags.Parse(argc, argv);
  if (size.issues < 1 || size.changes < 1 || size.messages < 1 || renders < 1) {
    std::fprintf(stderr, "dashlyn_pages_benchmark: -issues, -changes, -messages and -renders must be positive\n");
    return 2;
  }

  rt::testutil::TempDir tmp;
  absl::Time t0 = absl::Now();
  rt::FatalIfError("generating the corpus", Generate(tmp.path() + "/log", size));
  std::printf("corpus: %d issues, %d open changes of %d messages, generated in %.0f ms\n", size.issues, size.changes,
              size.messages, Ms(absl::Now() - t0));

  rt::FakeClock clock(Now());
  dashlyn::server::Options o;
  o.staticDir = tmp.path() + "/";
  o.templateDir = TemplateDir();
  o.clock = &clock;
  const std::string dir = tmp.path() + "/log";
  o.load = [dir](const rt::Context& ctx) -> absl::StatusOr<std::shared_ptr<corpex::Corpus>> {
    auto c = std::make_shared<corpex::Corpus>();
    auto log = corpex::NewDiskMutationLogger(dir);
    RT_RETURN_IF_ERROR(c->Initialize(ctx, log.get()));
    return c;
  };
  std::shared_ptr<corpex::Corpus> walked;
  {
    auto c = o.load(rt::Background());
    rt::FatalIfError("loading the corpus", c.status());
    walked = *c;
  }
  dashlyn::server s(o);
  t0 = absl::Now();
  rt::FatalIfError("loading the corpus", s.initCorpus(rt::Background()));
  std::printf("corpus loaded in %.0f ms\n", Ms(absl::Now() - t0));
  rt::testutil::LoopbackServer web(s.AsHandler());
  rt::http::Client client;

  // The peer, three times; the best.
  absl::Duration walk = absl::InfiniteDuration();
  for (int i = 0; i < 3; i++) {
    absl::Time w0 = absl::Now();
    volatile int64_t sink = Walk(*walked);
    (void)sink;
    walk = std::min(walk, absl::Now() - w0);
  }
  std::printf("%-14s rebuild %9.1f ms (peer: walk of the issues and open changes with messages)\n", "walk", Ms(walk));

  for (const Page& p : Pages()) {
    // The rebuild, three times; the best.
    absl::Duration best = absl::InfiniteDuration();
    for (int i = 0; i < 3; i++) {
      s.markPagesDirty();
      absl::Time r0 = absl::Now();
      p.rebuild(s);
      best = std::min(best, absl::Now() - r0);
    }
    std::vector<double> us;
    int64_t bytes = 0;
    for (int i = 0; i < renders; i++) {
      absl::Time r0 = absl::Now();
      auto res = client.Get(rt::Background(), web.base() + p.path);
      rt::FatalIfError("GET " + p.path, res.status());
      auto body = (*res)->ReadBody();
      rt::FatalIfError("reading " + p.path, body.status());
      if ((*res)->status_code != 200) rt::log::Fatalf("GET %s: status %d", p.path, (*res)->status_code);
      us.push_back(absl::ToDoubleMicroseconds(absl::Now() - r0));
      bytes = static_cast<int64_t>(body->size());
    }
    std::sort(us.begin(), us.end());
    std::printf("%-14s rebuild %9.1f ms   render p50 %7.2f ms  p99 %7.2f ms  (%lld KiB)\n", p.path.c_str(), Ms(best),
                rt::testutil::QuantileMs(us, 0.5), rt::testutil::QuantileMs(us, 0.99),
                static_cast<long long>(bytes / 1024));
  }
  return 0;
}
