// hostdeck's speed: the grid page and its JSON view over 100 commits with
// results of all 99 builders each, and results posted per second.
//
//   app_hostdeck_benchmark [-requests N] [-posts N] [-posters N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "app/hostdeck/testing_env.h"
#include "app/hostdeck/ui.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "dashboard/builders.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/json/json.h"
#include "runtime/log.h"

namespace {

std::string Hash(int i) {
  std::string h = absl::StrCat(absl::Hex(i, absl::kZeroPad8));
  while (h.size() < 40) h += "0";
  return h;
}

struct Stats {
  double p50, p99, mean;
};

Stats Measure(hostdeck::testing::Env& env, const std::string& path, int n, size_t* bytes) {
  std::vector<double> ms;
  for (int i = 0; i < n; i++) {
    absl::Time t0 = absl::Now();
    auto a = env.Do("GET", path);
    ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
    if (a.status != 200) {
      std::fprintf(stderr, "%s: status %d: %s\n", path.c_str(), a.status, a.body.substr(0, 200).c_str());
      std::exit(1);
    }
    *bytes = a.body.size();
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], sum / ms.size()};
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  int requests = 200, posts = 2000, posters = 8;
  rt::FlagSet flags("app_hostdeck_benchmark");
  flags.Int(&requests, "requests", 200, "requests per page kind");
  flags.Int(&posts, "posts", 2000, "results to post");
  flags.Int(&posters, "posters", 8, "tasks posting at once");
  flags.Parse(argc, argv);
  rt::log::SetOutput([](std::string_view) {});

  hostdeck::testing::Env env;
  apipb::testing::TestServer corpus;
  if (!env.ok() || !corpus.ok()) return 1;
  auto client = apipb::NewCorpexServiceClient(corpus.InsecureChannel());
  env.app.corpexClient = client.get();
  auto page = hostdeck::PageTemplate::Load(hostdeck::templateFile());
  if (!page.ok()) {
    std::fprintf(stderr, "run from the source tree: %s\n", std::string(page.status().message()).c_str());
    return 1;
  }
  env.app.page = page->get();

  std::vector<std::string> builders;
  for (const auto& [name, bc] : dashboard::Builders()) builders.push_back(name);
  std::sort(builders.begin(), builders.end());

  // 100 commits, each with a result of every builder (one in ten failed).
  apipb::testing::Fixture f;
  f.dashboard.add_branches("master");
  for (int i = 0; i < 100; i++) {
    auto* c = f.dashboard.add_commits();
    c->set_commit(Hash(i));
    c->set_author_name("Ada Lovelace");
    c->set_author_email("ada@zu.example");
    c->set_commit_time_sec(1767000000 - i * 600);
    c->set_title(absl::StrCat("runtime: change number ", i));
    std::vector<platform::docdb::Entity> es;
    hostdeck::Commit commit;
    commit.Hash = Hash(i);
    for (size_t b = 0; b < builders.size(); b++) {
      hostdeck::Result r;
      r.Builder = builders[b];
      r.Hash = Hash(i);
      r.OK = (i + b) % 10 != 0;
      if (!r.OK) r.LogHash = Hash(1000 + i);
      commit.ResultData.push_back(r.Data());
    }
    if (!env.db->Put(rt::Background(), hostdeck::ToEntity(commit)).ok()) return 1;
  }
  corpus.Set(f);
  if (!env.Start([&env](rt::http::ResponseWriter& w, rt::http::Request& r) { hostdeck::uiHandler(env.app, w, r); })) {
    return 1;
  }

  size_t html_bytes = 0, json_bytes = 0;
  Measure(env, "/", 5, &html_bytes);  // warm-up
  Stats html = Measure(env, "/", requests, &html_bytes);
  Stats js = Measure(env, "/?mode=json", requests, &json_bytes);
  std::printf("grid page  (100 commits x %zu builders, %zu bytes): p50 %.2f ms  p99 %.2f ms  mean %.2f ms\n",
              builders.size(), html_bytes, html.p50, html.p99, html.mean);
  std::printf("JSON view  (100 commits x %zu builders, %zu bytes): p50 %.2f ms  p99 %.2f ms  mean %.2f ms\n",
              builders.size(), json_bytes, js.p50, js.p99, js.mean);

  // Results posted with the master key, each with a small log, spread over
  // the 100 commits so that posters contend on the same Commit records.
  const std::string master = "00112233445566778899aabbccddeeff00112233";
  platform::docdb::Entity k;
  k.key = key::MasterKeyRecord();
  k.Set("Secret", platform::docdb::Value::String(master));
  if (!env.db->Put(rt::Background(), k).ok()) return 1;
  std::atomic<int> next{0}, failed{0}, retried{0};
  absl::Time t0 = absl::Now();
  {
    rt::TaskGroup g;
    for (int p = 0; p < posters; p++) {
      g.Spawn([&] {
        for (int i = next++; i < posts; i = next++) {
          rt::json::Value body = rt::json::Value::object();
          body["Builder"] = builders[i % builders.size()];
          body["Hash"] = Hash(i % 100);
          body["OK"] = i % 3 != 0;
          body["Log"] = absl::StrCat("ok  \tzu.example/pkg", i, "\t0.1s\n");
          body["RunTime"] = int64_t{1000000};
          std::string path = absl::StrCat("/result?version=1&builder=b&key=", master);
          for (int attempt = 0;; attempt++) {
            auto a = env.Do("POST", path, rt::json::Marshal(body), "application/json");
            if (a.body == "{\"Response\":null,\"Error\":\"\"}\n") break;
            if (absl::StrContains(a.body, "concurrent transaction") && attempt < 20) {
              retried++;
              continue;
            }
            failed++;
            break;
          }
        }
      }).IgnoreError();
    }
  }
  double secs = absl::ToDoubleSeconds(absl::Now() - t0);
  std::printf("results posted: %d in %.2f s by %d posters: %.0f per second (%d conflicts retried, %d failed)\n",
              posts, secs, posters, posts / secs, retried.load(), failed.load());
  return failed.load() == 0 ? 0 : 1;
}
