// What waiting long polls cost the relay: N connections (15,000 by default)
// each send GET "/waitevent" and wait, held by a client process of this
// program's own (a process may hold only so many descriptors), against one
// relay in this process. Reported: the relay's threads and resident memory
// above their counts before the polls came, the latency of "/recent" while
// they wait (p50, p99), and, after one event is published, the time until
// every poll has its answer (p50, p99, max).
//
// The polls are opened in steps; when the relay's threads grow past
// --max-threads above the start, or the machine's threads past
// --machine-threads (all processes share 32,768 thread ids), no more are
// opened and the figures are of those already open.
//
//   cmd_eventrelay_waiting_benchmark [--polls N] [--max-threads T] [--machine-threads M]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/eventrelay/relay.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/stdio.h"
#include "runtime/task.h"
#include "runtime/testing_threads.h"

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "waiting benchmark: %s\n", what.c_str());
  std::_Exit(1);
}

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, rss = 0;
  in >> size >> rss;
  return rss * 4;
}

// Every thread of the machine (the fourth field of /proc/loadavg, "running/total").
int MachineThreads() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c, d;
  in >> a >> b >> c >> d;
  int n = 0;
  std::vector<std::string> parts = absl::StrSplit(d, '/');
  if (parts.size() == 2) (void)absl::SimpleAtoi(parts[1], &n);
  return n;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string ReadLine(rt::BufReader& r) {
  bool eof = false;
  auto line = r.ReadLine(&eof);
  if (!line.ok() || line->empty()) Die("the other process went away");
  if (line->back() == '\n') line->pop_back();
  return *line;
}

// The client process: on "open K", opens K more polls; on "report T",
// waits up to 10 s for every poll's answer and reports the times since T
// (Unix nanoseconds) in milliseconds; on "quit" ends.
int Client(const std::string& addr, const std::string& control) {
  auto cc = rt::net::Dial(rt::Background(), "tcp", control);
  if (!cc.ok()) Die("control connection");
  rt::net::ConnPtr ctl = *cc;
  rt::BufReader in(*ctl);
  struct Poll {
    rt::net::ConnPtr c;
    std::string got;
    int64_t done_ns = 0;
  };
  std::vector<std::unique_ptr<Poll>> polls;
  absl::Mutex mu;
  int answered = 0;
  for (;;) {
    std::vector<std::string> cmd = absl::StrSplit(ReadLine(in), ' ');
    if (cmd[0] == "quit") return 0;
    int64_t arg = 0;
    if (cmd.size() != 2 || !absl::SimpleAtoi(cmd[1], &arg)) Die("bad command");
    if (cmd[0] == "open") {
      for (int64_t i = 0; i < arg; ++i) {
        auto c = rt::net::Dial(rt::Background(), "tcp", addr);
        if (!c.ok()) Die(absl::StrCat("dial: ", c.status().message()));
        auto p = std::make_unique<Poll>();
        p->c = *c;
        Poll* pp = p.get();
        if (!p->c->Write("GET /waitevent HTTP/1.1\r\nHost: bench\r\n\r\n").ok()) Die("poll request");
        polls.push_back(std::move(p));
        // Each poll's reader, kept as long as the process: it parks itself again.
        static std::vector<std::unique_ptr<std::function<void()>>> keep;
        keep.push_back(std::make_unique<std::function<void()>>());
        std::function<void()>* fn = keep.back().get();
        *fn = [pp, &mu, &answered, fn] {
          char buf[4096];
          auto n = pp->c->Read(buf, sizeof buf);
          if (n.ok() && *n > 0) pp->got.append(buf, *n);
          size_t head = pp->got.find("\r\n\r\n");
          size_t end = pp->got.rfind('}');
          bool whole = head != std::string::npos && end != std::string::npos && end > head;
          if (whole || !n.ok() || *n == 0) {
            absl::MutexLock l(&mu);
            pp->done_ns = whole ? absl::GetCurrentTimeNanos() : -1;
            ++answered;
            return;
          }
          if (!pp->c->NotifyReadable(*fn)) Die("cannot park");
        };
        if (!pp->c->NotifyReadable(*fn)) Die("cannot park");
      }
      if (!ctl->Write(absl::StrCat("opened ", polls.size(), "\n")).ok()) Die("control");
    } else if (cmd[0] == "report") {
      {
        absl::MutexLock l(&mu);
        auto all = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu) { return answered >= static_cast<int>(polls.size()); };
        mu.AwaitWithTimeout(absl::Condition(&all), absl::Seconds(10));
      }
      std::vector<double> ms;
      int failed = 0;
      {
        absl::MutexLock l(&mu);
        for (auto& p : polls) {
          if (p->done_ns > 0) {
            ms.push_back(static_cast<double>(p->done_ns - arg) / 1e6);
          } else if (p->done_ns < 0) {
            ++failed;
          }
        }
      }
      double max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
      std::string out = absl::StrCat("answered ", ms.size(), " failed ", failed, " p50 ", Pct(ms, 0.5), " p99 ",
                                     Pct(ms, 0.99), " max ", max, "\n");
      if (!ctl->Write(out).ok()) Die("control");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("cmd_eventrelay_waiting_benchmark");
  int polls = 15000, max_threads = 3000, machine_threads = 22000;
  std::string client_addr, control;
  flags.Int(&polls, "polls", 15000, "long polls waiting at once");
  flags.Int(&max_threads, "max-threads", 3000, "stop opening polls once the relay has this many threads more");
  flags.Int(&machine_threads, "machine-threads", 22000, "stop opening polls once the machine runs this many threads");
  flags.String(&client_addr, "client", "", "(internal) be the client process of the relay at this address");
  flags.String(&control, "control", "", "(internal) the client's control address");
  flags.Parse(argc, argv);
  if (!client_addr.empty()) return Client(client_addr, control);

  eventrelay::Relay relay({.webhook_secret = "benchmark", .clock = nullptr});
  rt::http::ServeMux mux;
  relay.Routes(mux);
  rt::http::Server srv(mux.AsHandler());
  std::shared_ptr<rt::net::Listener> l(*rt::net::Listen("tcp", "127.0.0.1:0"));
  rt::TaskGroup serve;
  if (!serve.Spawn([&] { srv.ServeShared(l).IgnoreError(); }).ok()) Die("serve");
  std::unique_ptr<rt::net::Listener> cl = *rt::net::Listen("tcp", "127.0.0.1:0");

  rt::http::Client client;
  const std::string recent = absl::StrCat("http://", l->Addr(), "/recent");
  auto get_recent = [&] {
    absl::Time t = absl::Now();
    auto res = client.Do(rt::http::NewRequest(rt::Background(), "GET", recent));
    if (!res.ok() || (*res)->status_code != 200 || !(*res)->ReadBody().ok()) Die("/recent");
    return absl::ToDoubleMilliseconds(absl::Now() - t);
  };
  relay.Publish({});  // one event for "/recent" to show
  for (int i = 0; i < 20; ++i) get_recent();
  const int base_threads = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(300));
  const long base_rss = ResidentKiB();

  rt::Command child({std::string(argv[0]), "--client", l->Addr(), "--control", cl->Addr()});
  child.stderr_writer = rt::Stderr();
  if (!child.Start().ok()) Die("client process");
  auto cc = cl->Accept();
  if (!cc.ok()) Die("control");
  rt::net::ConnPtr ctl = *cc;
  rt::BufReader in(*ctl);

  int opened = 0;
  std::string stopped;
  const int step = 500;
  absl::Time t0 = absl::Now();
  while (opened < polls) {
    int n = std::min(step, polls - opened);
    if (!ctl->Write(absl::StrCat("open ", n, "\n")).ok()) Die("control");
    ReadLine(in);
    opened += n;
    // A bounded poll: the relay tells nobody when a request has reached its wait.
    absl::Time until = absl::Now() + absl::Seconds(30);
    while (relay.NumWaiting() < static_cast<size_t>(opened) && absl::Now() < until) absl::SleepFor(absl::Milliseconds(5));
    if (relay.NumWaiting() < static_cast<size_t>(opened)) Die("polls did not reach their wait");
    int threads = rt::testutil::ThreadCount();
    int machine = MachineThreads();
    if (threads - base_threads > max_threads || machine > machine_threads) {
      stopped = absl::StrCat(" (stopped there: relay threads +", threads - base_threads, ", machine threads ", machine, ")");
      break;
    }
  }
  absl::Duration open_time = absl::Now() - t0;
  absl::SleepFor(absl::Seconds(1));  // a pause: what served the requests goes idle
  const int threads = rt::testutil::ThreadCount();
  const long rss = ResidentKiB();
  std::vector<double> rec;
  for (int i = 0; i < 300; ++i) rec.push_back(get_recent());

  const int64_t published = absl::GetCurrentTimeNanos();
  relay.Publish({});
  if (!ctl->Write(absl::StrCat("report ", published, "\n")).ok()) Die("control");
  std::vector<std::string> r = absl::StrSplit(ReadLine(in), ' ');
  (void)ctl->Write("quit\n");
  (void)child.Wait();

  std::printf("long polls waiting: %d of %d%s, opened in %.1f s\n", opened, polls, stopped.c_str(),
              absl::ToDoubleSeconds(open_time));
  std::printf("relay threads: %d before, %d with the polls waiting (%+d)\n", base_threads, threads, threads - base_threads);
  std::printf("resident memory: %ld KiB before, %ld KiB with the polls (%.1f KiB per poll)\n", base_rss, rss,
              opened > 0 ? static_cast<double>(rss - base_rss) / opened : 0.0);
  std::printf("/recent meanwhile: p50 %.2f ms, p99 %.2f ms, max %.2f ms (300 requests)\n", Pct(rec, 0.5), Pct(rec, 0.99),
              *std::max_element(rec.begin(), rec.end()));
  if (r.size() >= 10) {
    std::printf("one event: %s answered (%s failed), p50 %s ms, p99 %s ms, all after %s ms\n", r[1].c_str(),
                r[3].c_str(), r[5].c_str(), r[7].c_str(), r[9].c_str());
  }
  srv.Close();
  serve.Wait();
  return 0;
}
