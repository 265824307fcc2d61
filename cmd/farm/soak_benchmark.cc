// The farm under cheap connections that wait: a farm of its own, then at once
// -polls long polls on the event relay's "/waitevent" (each asked again when
// answered), -smtp SMTP connections to the relay that send nothing, and -ssh
// connections to the SSH gateway that send their banner and nothing more
// (from another loopback address, -ssh-from, each opened again when the
// gateway closes it). While they are held: every page of the farm answers,
// a pushed commit reaches the grid, and a real login through the gateway
// runs a command on a leased machine. Prints the farm's threads before and
// under the load (at most +200 passes), each page's answer time, the push's
// time to the grid and the login's time.
//
//   soak_benchmark [-polls 15000] [-smtp 1000] [-ssh 300] [-ssh-from 127.0.0.2] [-max-threads 2000]
//
// The farm's threads are watched while the connections open: past
// -max-threads above the start the benchmark stops opening (the machine's
// thread ids are shared by every process on it).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/farm/testing_farm.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/status.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"

namespace {

// The threads of the farm's processes, summed; with each process's count
// (and the start of its command line) in *each when given.
int FarmThreads(const std::string& state, std::vector<std::pair<int, std::string>>* each = nullptr) {
  int n = 0;
  for (const std::string& p : farmtest::ProcessesOf(state)) {
    const std::string dir = p.substr(0, p.find(' '));
    std::string status = rt::ReadFile(dir + "/status").value_or("");
    size_t at = status.find("\nThreads:");
    int t = 0;
    if (at != std::string::npos &&
        absl::SimpleAtoi(absl::StripAsciiWhitespace(status.substr(at + 9, status.find('\n', at + 1) - at - 9)), &t)) {
      n += t;
      if (each != nullptr) each->push_back({t, p.substr(0, 80)});
    }
  }
  return n;
}

// The processes with the most threads, for the figures.
std::string Busiest(const std::string& state) {
  std::vector<std::pair<int, std::string>> each;
  FarmThreads(state, &each);
  std::sort(each.begin(), each.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string out;
  for (size_t i = 0; i < each.size() && i < 4; i++) absl::StrAppend(&out, "  ", each[i].first, " ", each[i].second, "\n");
  return out;
}

// Connections held open, each watched by the runtime's poller: what arrives
// is read, and `again` decides what follows (a new request, a reopened
// connection).
class Held {
 public:
  // open makes a connection and sends its first bytes; answered is called
  // with the connection once bytes came (false: the peer closed it).
  Held(std::function<absl::StatusOr<rt::net::ConnPtr>()> open,
       std::function<bool(const rt::net::ConnPtr&, bool closed)> answered)
      : open_(std::move(open)), answered_(std::move(answered)) {}

  bool Add() {
    auto c = open_();
    if (!c.ok()) {
      failed_++;
      return false;
    }
    {
      absl::MutexLock l(&mu_);
      if (closing_) {
        (*c)->Close().IgnoreError();
        return false;
      }
      conns_.push_back(*c);
    }
    Watch(*c);
    return true;
  }
  int failed() const { return failed_.load(); }
  int reopened() const { return reopened_.load(); }
  int answers() const { return answers_.load(); }
  void CloseAll() {
    std::vector<rt::net::ConnPtr> all;
    {
      absl::MutexLock l(&mu_);
      closing_ = true;
      all.swap(conns_);
    }
    for (auto& c : all) c->Close().IgnoreError();
  }

 private:
  void Watch(const rt::net::ConnPtr& c) {
    std::weak_ptr<rt::net::Conn> weak = c;
    c->NotifyReadable([this, weak] {
      auto conn = weak.lock();
      if (!conn) return;
      char buf[4096];
      auto n = conn->Read(buf, sizeof buf);
      const bool closed = !n.ok() || *n == 0;
      {
        absl::MutexLock l(&mu_);
        if (closing_) return;
      }
      if (!closed) answers_++;
      if (answered_(conn, closed)) {
        Watch(conn);
      } else {
        conn->Close().IgnoreError();
        reopened_++;
        Add();
      }
    });
  }

  std::function<absl::StatusOr<rt::net::ConnPtr>()> open_;
  std::function<bool(const rt::net::ConnPtr&, bool)> answered_;
  absl::Mutex mu_;
  std::vector<rt::net::ConnPtr> conns_ ABSL_GUARDED_BY(mu_);
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<int> failed_{0}, reopened_{0}, answers_{0};
};

absl::StatusOr<rt::net::ConnPtr> DialSend(const std::string& addr, const std::string& first,
                                          const std::string& from = "") {
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(10));
  auto c = rt::net::Dial(ctx, "tcp", addr, rt::net::DialOptions{.local_host = from});
  cancel();
  if (!c.ok()) return c.status();
  if (!first.empty()) RT_RETURN_IF_ERROR((*c)->Write(first));
  return c;
}

// A page's answer time; -1 when it did not answer 200 within 20 s.
double PageMillis(const std::string& url) {
  const absl::Time t0 = absl::Now();
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(20));
  auto r = rt::http::DefaultClient().Get(ctx, url);
  bool ok = r.ok() && (*r)->status_code == 200 && (*r)->ReadBody().ok();
  cancel();
  return ok ? absl::ToDoubleMilliseconds(absl::Now() - t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::RaiseOpenFileLimit().IgnoreError();
  int polls = 15000, smtp = 1000, ssh = 300, maxThreads = 2000;
  std::string sshFrom = "127.0.0.2";
  rt::FlagSet fs("soak_benchmark");
  fs.Int(&polls, "polls", polls, "long polls held on the event relay");
  fs.Int(&smtp, "smtp", smtp, "silent SMTP connections held on the relay");
  fs.Int(&ssh, "ssh", ssh, "banner-only connections held on the SSH gateway");
  fs.Int(&maxThreads, "max-threads", maxThreads, "farm threads above the start at which no more are opened");
  fs.String(&sshFrom, "ssh-from", sshFrom, "loopback address the banner-only connections come from (the login's is 127.0.0.1)");
  fs.Parse(argc, argv);

  rt::testutil::TempDir tmp;
  const int base = farmtest::FreePorts();
  if (base == 0) {
    std::fprintf(stderr, "soak_benchmark: no free ports\n");
    return 1;
  }
  std::unique_ptr<farmtest::Launcher> started;
  {
    rt::testutil::ScopedEnv env({{"TMPDIR", tmp.path()}});
    started = std::make_unique<farmtest::Launcher>(tmp.path() + "/state", base,
                                                   std::vector<std::string>{"farm.vm_cpus=4"});
  }
  farmtest::Launcher& farm = *started;
  if (!farm.WaitUp()) {
    std::fprintf(stderr, "soak_benchmark: the farm did not come up:\n%s\n", farm.Output().c_str());
    return 1;
  }
  const std::string state = farm.State();
  // The fixture's first results, so that the farm is past its start.
  farmtest::Eventually([&] { auto g = farm.Grid(); return g.ok() && farmtest::Revisions(*g, "zu").size() >= 2; },
                       absl::Minutes(2));
  const int before = FarmThreads(state);
  std::printf("soak: farm up on ports %d-%d; %d threads in its processes\n", base, base + farmtest::kFarmPorts - 1,
              before);

  const std::string relay = absl::StrCat("127.0.0.1:", base + 12), relaySMTP = absl::StrCat("127.0.0.1:", base + 13),
                    gateway = absl::StrCat("127.0.0.1:", base + farmtest::kGatewayPort);
  const std::string pollReq = "GET /waitevent HTTP/1.1\r\nHost: relay\r\n\r\n";
  Held longPolls([&] { return DialSend(relay, pollReq); },
                 [&](const rt::net::ConnPtr& c, bool closed) {
                   // An answer: ask again on the same connection.
                   return !closed && c->Write(pollReq).ok();
                 });
  Held silent([&] { return DialSend(relaySMTP, ""); }, [](const rt::net::ConnPtr&, bool closed) { return !closed; });
  Held banners([&] { return DialSend(gateway, "SSH-2.0-soak\r\n", sshFrom); },
               [](const rt::net::ConnPtr&, bool closed) { return !closed; });

  const absl::Time t0 = absl::Now();
  int opened = 0, stoppedAt = 0;
  auto watch = [&]() {
    if (++opened % 500 != 0) return true;
    const int now = FarmThreads(state);
    if (now - before > maxThreads) {
      stoppedAt = opened;
      std::printf("soak: %d farm threads after %d connections (+%d): no more opened\n", now, opened, now - before);
      return false;
    }
    return true;
  };
  int p = 0, s = 0, b = 0;
  for (; p < polls && watch(); p++) longPolls.Add();
  for (; s < smtp && watch(); s++) silent.Add();
  for (; b < ssh && watch(); b++) banners.Add();
  std::printf("soak: opened %d long polls, %d SMTP and %d SSH connections in %s (%d, %d, %d failed)\n", p, s, b,
              absl::FormatDuration(absl::Trunc(absl::Now() - t0, absl::Milliseconds(10))).c_str(), longPolls.failed(),
              silent.failed(), banners.failed());
  rt::SleepFor(rt::Background(), absl::Seconds(5)).IgnoreError();  // the farm settles under the load
  const int loaded = FarmThreads(state);
  std::printf("soak: %d farm threads under the load (+%d; at most +200 wanted)\n%s", loaded, loaded - before,
              Busiest(state).c_str());

  // Every page.
  const std::string grid = farm.Dashboard();
  struct Page {
    const char* name;
    std::string url;
  } pages[] = {
      {"results grid", grid + "/"},
      {"review server", farm.Review() + "/projects/?b=master"},
      {"repository mirror", absl::StrCat("http://127.0.0.1:", base + 11, "/")},
      {"relay /recent", absl::StrCat("http://", relay, "/recent")},
  };
  bool allPages = true;
  for (const Page& pg : pages) {
    const double ms = PageMillis(pg.url);
    allPages = allPages && ms >= 0;
    std::printf("soak: page %-18s %s\n", pg.name, ms < 0 ? "NO ANSWER" : absl::StrFormat("%.1f ms", ms).c_str());
  }
  for (const char* path : {"/", "/dashboard"}) {
    const absl::Time t = absl::Now();
    auto page = farm.CoordinatorPage(path);
    allPages = allPages && page.ok();
    std::printf("soak: page coordinator %-8s %s\n", path,
                page.ok() ? absl::StrFormat("%.1f ms", absl::ToDoubleMilliseconds(absl::Now() - t)).c_str()
                          : "NO ANSWER");
  }

  // A push's way to the grid.
  const int answersBefore = longPolls.answers();
  const absl::Time pushAt = absl::Now();
  auto rev = farmtest::PushCommit(farm.Review() + "/zu", tmp.path() + "/work", "SOAK",
                                  [](const std::string& old) { return old + "soak\n"; }, "soak: a commit under load");
  bool onGrid = rev.ok() && farmtest::Eventually(
                                [&] {
                                  auto g = farm.Grid();
                                  if (!g.ok()) return false;
                                  for (const auto& r : farmtest::Revisions(*g, "zu")) {
                                    if (r == *rev) return true;
                                  }
                                  return false;
                                },
                                absl::Minutes(3));
  const absl::Duration toGrid = absl::Now() - pushAt;
  std::printf("soak: pushed commit %s on the grid %s after the push; long polls answered meanwhile: %d\n",
              rev.ok() ? rev->substr(0, 12).c_str() : "(push failed)",
              onGrid ? absl::FormatDuration(absl::Trunc(toGrid, absl::Milliseconds(100))).c_str() : "NOT",
              longPolls.answers() - answersBefore);

  // A real login through the gateway.
  const absl::Time loginAt = absl::Now();
  auto login = farmtest::GatewayLogin(farm, tmp.path() + "/user");
  const bool loggedIn = login.ok() && absl::StrContains(*login, "marker-42");
  std::printf("soak: SSH login through the gateway %s in %s; banner-only connections reopened %d times\n",
              loggedIn ? "ran its command" : "FAILED",
              absl::FormatDuration(absl::Trunc(absl::Now() - loginAt, absl::Milliseconds(100))).c_str(),
              banners.reopened());
  if (!loggedIn) std::printf("%s\n", login.ok() ? login->c_str() : std::string(login.status().message()).c_str());

  const int after = FarmThreads(state);
  // By now the farm builds the pushed commit (its machines are processes
  // of the farm): this count holds that work too, the one under the load
  // alone is the one above.
  std::printf("soak: %d farm threads at the end, the pushed commit's builds running (+%d)%s\n%s", after,
              after - before, stoppedAt ? " (opening stopped early)" : "", Busiest(state).c_str());
  longPolls.CloseAll();
  silent.CloseAll();
  banners.CloseAll();
  std::printf("soak: farm stopped: %s\n", farm.Stop().c_str());
  const bool ok = allPages && onGrid && loggedIn && loaded - before <= 200 && stoppedAt == 0;
  std::printf("soak: %s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
