// hostdeck's speed: the grid page and its JSON view, the first page after a
// new result, and results posted by 1, 8 and 64 posters at once (refused
// posts counted, never retried), then a soak of 64 posters over one
// commit's builders.
//
// With -wrk (and wrk and nginx on PATH) the pages are also loaded over 16
// connections by wrk, on the cores of -load_cpus, beside nginx serving the
// same bytes on the cores of -server_cpus (the kept page and a page
// outside the kept ones also over -connections connections, with p99);
// run the program itself under `taskset -c <server_cpus>` so that both
// servers get the same cores.
//
//   app_hostdeck_benchmark [-commits N] [-builders N] [-requests N] [-posts N] [-posters 1,8,64]
//                          [-wrk] [-wrk_seconds N] [-connections N] [-server_cpus 0-3] [-load_cpus 4-7]
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "app/hostdeck/gridcache.h"
#include "app/hostdeck/testing_env.h"
#include "app/hostdeck/ui.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "dashboard/builders.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/testing_tempdir.h"
#include "runtime/net/testing_wrk.h"

namespace {

const char kMaster[] = "00112233445566778899aabbccddeeff00112233";

std::string Hash(int i) {
  std::string h = absl::StrCat(absl::Hex(i, absl::kZeroPad8));
  while (h.size() < 40) h += "0";
  return h;
}

struct Stats {
  double p50, p99, mean;
};

Stats Summarize(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], sum / ms.size()};
}

hostdeck::testing::Env::Answer Get(hostdeck::testing::Env& env, const std::string& path) {
  auto a = env.Do("GET", path);
  if (a.status != 200) {
    std::fprintf(stderr, "%s: status %d: %s\n", path.c_str(), a.status, a.body.substr(0, 200).c_str());
    std::exit(1);
  }
  return a;
}

Stats Measure(hostdeck::testing::Env& env, const std::string& path, int n, size_t* bytes) {
  std::vector<double> ms;
  for (int i = 0; i < n; i++) {
    absl::Time t0 = absl::Now();
    auto a = Get(env, path);
    ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
    *bytes = a.body.size();
  }
  return Summarize(ms);
}

std::string ResultBody(const std::string& builder, const std::string& hash, bool ok, int i) {
  rt::json::Value body = rt::json::Value::object();
  body["Builder"] = builder;
  body["Hash"] = hash;
  body["OK"] = ok;
  body["Log"] = absl::StrCat("ok  \tzu.example/pkg", i, "\t0.1s\n");
  body["RunTime"] = int64_t{1000000};
  return rt::json::Marshal(body);
}

// Posts one result; true when it was stored.
bool Post(hostdeck::testing::Env& env, const std::string& body, std::string* err) {
  auto a = env.Do("POST", absl::StrCat("/result?version=1&builder=b&key=", kMaster), body, "application/json");
  if (a.body == "{\"Response\":null,\"Error\":\"\"}\n") return true;
  *err = a.err.ok() ? a.body : std::string(a.err.message());
  return false;
}

// posts results by posters tasks at once, builder after builder of one
// commit after another (so that the builders of a commit report together).
void Ingest(hostdeck::testing::Env& env, const std::vector<std::string>& builders, int posts, int posters,
            int first_commit) {
  std::atomic<int> next{0}, refused{0};
  absl::Mutex mu;
  std::string sample;
  absl::Time t0 = absl::Now();
  {
    rt::TaskGroup g;
    for (int p = 0; p < posters; p++) {
      g.Spawn([&] {
        for (int i = next++; i < posts; i = next++) {
          const std::string& b = builders[i % builders.size()];
          std::string hash = Hash(first_commit + static_cast<int>(i / builders.size()));
          std::string err;
          if (!Post(env, ResultBody(b, hash, i % 3 != 0, i), &err)) {
            refused++;
            absl::MutexLock l(&mu);
            if (sample.empty()) sample = err;
          }
        }
      }).IgnoreError();
    }
  }
  double secs = absl::ToDoubleSeconds(absl::Now() - t0);
  std::printf("ingest %2d posters: %d results in %.2f s: %.0f per second, %d refused%s%s\n", posters, posts, secs,
              posts / secs, refused.load(), sample.empty() ? "" : ": ", sample.substr(0, 80).c_str());
}

using rt::testutil::Nginx;
using rt::testutil::Wrk;
using rt::testutil::WrkFigures;

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  int requests = 200, posts = 2000, commits = 30, nbuilders = 70, wrk_seconds = 5, connections = 64;
  bool wrk = false;
  std::string server_cpus = "0-3", load_cpus = "4-7", poster_counts = "1,8,64";
  rt::FlagSet flags("app_hostdeck_benchmark");
  flags.Int(&requests, "requests", 200, "requests per page kind, one after another");
  flags.Int(&posts, "posts", 2000, "results to post per ingest run");
  flags.Int(&commits, "commits", 30, "commits on the page");
  flags.Int(&nbuilders, "builders", 70, "builders with a result on every commit");
  flags.String(&poster_counts, "posters", "1,8,64", "the ingest runs: posters at once in each, comma-separated");
  flags.Bool(&wrk, "wrk", false, "also load the pages with wrk beside nginx serving the same bytes");
  flags.Int(&wrk_seconds, "wrk_seconds", 5, "seconds of each wrk run");
  flags.Int(&connections, "connections", 64, "connections of the wrk runs on the kept page and a page outside the kept");
  flags.String(&server_cpus, "server_cpus", "0-3", "cores of the servers (nginx; run this program on them too)");
  flags.String(&load_cpus, "load_cpus", "4-7", "cores of wrk");
  flags.Parse(argc, argv);
  rt::log::SetOutput([](std::string_view) {});

  hostdeck::testing::Env env;
  apipb::testing::TestServer corpus;
  if (!env.ok() || !corpus.ok()) return 1;
  auto client = apipb::NewCorpexServiceClient(corpus.InsecureChannel());
  env.app.corpexClient = client.get();
  auto page = hostdeck::PageTemplate::Load(hostdeck::templateFile(), env.app);
  if (!page.ok()) {
    std::fprintf(stderr, "run from the source tree: %s\n", std::string(page.status().message()).c_str());
    return 1;
  }
  env.app.page = page->get();

  std::vector<std::string> all;
  for (const auto& [name, bc] : dashboard::Builders()) all.push_back(name);
  std::sort(all.begin(), all.end());
  std::vector<std::string> builders(all.begin(), all.begin() + std::min<size_t>(nbuilders, all.size()));

  // The page's commits, each with a result of every builder (one in ten
  // failed).
  apipb::testing::Fixture f;
  f.dashboard.add_branches("master");
  for (int i = 0; i < commits; i++) {
    auto* c = f.dashboard.add_commits();
    c->set_commit(Hash(i));
    c->set_author_name("Ada Lovelace");
    c->set_author_email("ada@zu.example");
    c->set_commit_time_sec(1767000000 - i * 600);
    c->set_title(absl::StrCat("runtime: change number ", i));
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
  platform::docdb::Entity k;
  k.key = key::MasterKeyRecord();
  k.Set("Secret", platform::docdb::Value::String(kMaster));
  if (!env.db->Put(rt::Background(), k).ok()) return 1;
  if (!env.Start([&env](rt::http::ResponseWriter& w, rt::http::Request& r) { hostdeck::uiHandler(env.app, w, r); })) {
    return 1;
  }

  size_t html_bytes = 0, json_bytes = 0;
  Measure(env, "/", 5, &html_bytes);  // warm-up
  Stats html = Measure(env, "/", requests, &html_bytes);
  Stats js = Measure(env, "/?mode=json", requests, &json_bytes);
  std::printf("grid page  (%d commits x %zu builders, %zu bytes), unchanged: p50 %.3f ms  p99 %.3f ms  mean %.3f ms\n",
              commits, builders.size(), html_bytes, html.p50, html.p99, html.mean);
  std::printf("JSON view  (%d commits x %zu builders, %zu bytes), unchanged: p50 %.3f ms  p99 %.3f ms  mean %.3f ms\n",
              commits, builders.size(), json_bytes, js.p50, js.p99, js.mean);

  // The first page after a new result: each time a result of the first
  // commit changes, then the page is read once.
  {
    std::vector<double> ms;
    for (int i = 0; i < std::min(requests, 100); i++) {
      std::string err;
      if (!Post(env, ResultBody(builders[i % builders.size()], Hash(0), i % 2 == 0, i), &err)) {
        std::fprintf(stderr, "post: %s\n", err.c_str());
        return 1;
      }
      absl::Time t0 = absl::Now();
      Get(env, "/");
      ms.push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
    }
    Stats s = Summarize(ms);
    std::printf("grid page, first after a new result: p50 %.3f ms  p99 %.3f ms  mean %.3f ms\n", s.p50, s.p99, s.mean);
  }

  if (wrk) {
    rt::testutil::TempDir tmp("hostdeck-benchmark-");
    std::filesystem::path dir(tmp.path());
    std::filesystem::path www = dir / "www";
    std::filesystem::create_directories(www);
    std::ofstream(www / "grid.html") << Get(env, "/").body;
    std::ofstream(www / "grid.json") << Get(env, "/?mode=json").body;
    // nginx's workers may run as another user: they must reach the files.
    for (const auto& p : {dir, www, www / "grid.html", www / "grid.json"}) {
      std::error_code ec;
      std::filesystem::permissions(p, std::filesystem::perms::others_read | std::filesystem::perms::others_exec |
                                          std::filesystem::perms::group_read | std::filesystem::perms::group_exec,
                                   std::filesystem::perm_options::add, ec);
    }
    Nginx nginx(dir, server_cpus, "root " + www.string() + ";");
    struct Page {
      const char* name;
      std::string path, file;
    } pages[] = {{"grid page", "/", "grid.html"}, {"JSON view", "/?mode=json", "grid.json"}};
    // The HTTP server alone: the page's bytes as a static file of hostdeck.
    std::ofstream(std::filesystem::path(env.app.staticDir) / "grid.html") << Get(env, "/").body;
    WrkFigures st = Wrk(load_cpus, env.base() + "/static/grid.html", wrk_seconds);
    std::printf("wrk 16 connections, the grid page's bytes as hostdeck's static file: %.0f requests/s p50 %s\n", st.rps,
                st.p50.c_str());
    for (const auto& p : pages) {
      WrkFigures h = Wrk(load_cpus, env.base() + p.path, wrk_seconds);
      WrkFigures n;
      if (nginx.ok()) n = Wrk(load_cpus, nginx.url(p.file), wrk_seconds);
      std::printf("wrk 16 connections, %s: hostdeck %.0f requests/s p50 %s; nginx, same bytes, %.0f requests/s p50 %s: %.3fx\n",
                  p.name, h.rps, h.p50.c_str(), n.rps, n.p50.c_str(), n.rps > 0 ? h.rps / n.rps : 0.0);
    }
    // Many connections at once: the kept page, then a page outside the
    // kept ones (every slot taken by other pages first), beside nginx
    // serving the same bytes.
    {
      WrkFigures h = Wrk(load_cpus, env.base() + "/", wrk_seconds, connections);
      WrkFigures n;
      if (nginx.ok()) n = Wrk(load_cpus, nginx.url("grid.html"), wrk_seconds, connections);
      std::printf("wrk %d connections, kept grid page: hostdeck %.0f requests/s p99 %s; nginx %.0f requests/s p99 %s: %.3fx\n",
                  connections, h.rps, h.p99.c_str(), n.rps, n.p99.c_str(), n.rps > 0 ? h.rps / n.rps : 0.0);
      st = Wrk(load_cpus, env.base() + "/static/grid.html", wrk_seconds, connections);
      std::printf("wrk %d connections, the grid page's bytes as hostdeck's static file: %.0f requests/s p99 %s\n",
                  connections, st.rps, st.p99.c_str());
      for (size_t i = 0; i < hostdeck::GridCache::kMaxSlots; i++) Get(env, absl::StrCat("/?branch=other", i));
      const std::string outside = "/?branch=outside";
      std::ofstream(www / "outside.html") << Get(env, outside).body;
      h = Wrk(load_cpus, env.base() + outside, wrk_seconds, connections);
      if (nginx.ok()) n = Wrk(load_cpus, nginx.url("outside.html"), wrk_seconds, connections);
      std::printf("wrk %d connections, a page outside the %zu first kept: hostdeck %.0f requests/s p99 %s; nginx %.0f "
                  "requests/s p99 %s: %.3fx\n",
                  connections, hostdeck::GridCache::kMaxSlots, h.rps, h.p99.c_str(), n.rps, n.p99.c_str(),
                  n.rps > 0 ? h.rps / n.rps : 0.0);
    }
  }

  // Ingest: every builder of a commit, then the next commit, each run on
  // commits of its own.
  int first = 1000;
  for (absl::string_view n : absl::StrSplit(poster_counts, ',', absl::SkipEmpty())) {
    int posters = 0;
    if (!absl::SimpleAtoi(n, &posters) || posters < 1) {
      std::fprintf(stderr, "-posters: bad count %s\n", std::string(n).c_str());
      return 2;
    }
    Ingest(env, builders, posts, posters, first);
    first += posts / static_cast<int>(builders.size()) + 2;
  }

  // Soak: 64 posters, one commit, every builder once.
  {
    std::string hash = Hash(999999);
    std::atomic<int> next{0}, refused{0};
    {
      rt::TaskGroup g;
      for (int p = 0; p < 64; p++) {
        g.Spawn([&] {
          for (size_t i = next++; i < all.size(); i = next++) {
            std::string err;
            if (!Post(env, ResultBody(all[i], hash, true, static_cast<int>(i)), &err)) refused++;
          }
        }).IgnoreError();
      }
    }
    hostdeck::Commit c;
    c.Hash = hash;
    auto e = env.db->Get(rt::Background(), c.Key());
    size_t stored = 0;
    if (e.ok() && hostdeck::filterHostdeckError(hostdeck::FromEntity(*e, &c), hostdeck::filterLedgerwellError).ok()) {
      stored = c.ResultData.size();
    }
    std::printf("soak: 64 posters over one commit's %zu builders: %zu results stored, %d refused\n", all.size(), stored,
                refused.load());
  }
  return 0;
}
