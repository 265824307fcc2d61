// Loopback throughput of the HTTP server:
//   - requests per second for a small keep-alive GET from several client threads,
//   - MB/s for a streamed request body and a streamed (chunked) response body.
//
//   runtime_http_benchmark [--threads N] [--seconds S] [--mb M]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_answer.h"
#include "runtime/init.h"

namespace {

using rt::http::Request;
using rt::http::ResponseWriter;

// Reads one answer with a Content-Length body from a keep-alive connection.
bool ReadAnswer(rt::net::Conn& c, std::string& buf) { return rt::http::testutil::ReadAnswer(c, buf) != 0; }

// Runs one server around the given handler on its own thread for as long as the object lives, so
// each measurement gets a fresh server and port. The serving thread holds this, so a Bench must
// stay where it was built.
struct Bench {
  std::unique_ptr<rt::http::Server> srv;
  std::string addr;
  std::thread th;
  explicit Bench(rt::http::Handler h) {
    srv = std::make_unique<rt::http::Server>(std::move(h));
    // Port 0 lets the kernel pick a free port, so the address to dial is read back from the
    // listener, and that has to happen before the listener is moved into the thread.
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) {
      std::fprintf(stderr, "listen: %s\n", std::string(l.status().message()).c_str());
      std::exit(1);
    }
    addr = (*l)->Addr();
    th = std::thread([this, l = std::move(*l)]() mutable { srv->Serve(std::move(l)).IgnoreError(); });
  }
  ~Bench() {
    // The join waits for Serve to return, so Close has to come first. A std::thread destroyed
    // while still joinable would terminate the process.
    srv->Close();
    th.join();
  }
};

// Each thread dials one connection and waits for every answer before it sends the next request, so
// the figure counts round trips, not pipelined requests: 240,000 requests in 3 s print as 80000
// requests/s.
void SmallGets(int threads, double seconds) {
  Bench b([](ResponseWriter& w, Request&) { w.Write("hello, world").IgnoreError(); });
  std::atomic<int64_t> total{0};
  std::atomic<bool> failed{false};
  absl::Time stop = absl::Now() + absl::Seconds(seconds);
  std::vector<std::thread> ts;
  absl::Time start = absl::Now();
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      auto c = rt::net::Dial(rt::Context(), "tcp", b.addr);
      if (!c.ok()) {
        failed = true;
        return;
      }
      const std::string req = "GET /small HTTP/1.1\r\nHost: bench.example\r\n\r\n";
      std::string buf;
      int64_t n = 0;
      while (absl::Now() < stop) {
        if (!(*c)->Write(req).ok() || !ReadAnswer(**c, buf)) {
          failed = true;
          break;
        }
        ++n;
      }
      // Adding the local count once keeps the threads from contending for the atomic on every
      // request. A client that failed midway still adds what it completed.
      total += n;
    });
  }
  for (auto& t : ts) t.join();
  // The deadline is checked only between requests, so the last ones may finish after it. The rate
  // therefore uses the time measured after the joins, not the seconds asked for.
  double secs = absl::ToDoubleSeconds(absl::Now() - start);
  std::printf("small keep-alive GET: %d client threads, %lld requests in %.2f s: %.0f requests/s%s\n", threads,
              static_cast<long long>(total.load()), secs, total / secs, failed ? " (some clients failed)" : "");
}

// The same load through the package's own Client (one per thread, so each
// keeps its own keep-alive connection).
void SmallGetsWithClient(int threads, double seconds) {
  Bench b([](ResponseWriter& w, Request&) { w.Write("hello, world").IgnoreError(); });
  std::atomic<int64_t> total{0};
  std::atomic<bool> failed{false};
  absl::Time stop = absl::Now() + absl::Seconds(seconds);
  std::vector<std::thread> ts;
  absl::Time start = absl::Now();
  const std::string url = "http://" + b.addr + "/small";
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      rt::http::Client client;
      int64_t n = 0;
      while (absl::Now() < stop) {
        auto r = client.Get(rt::Context(), url);
        // A request counts only once its whole body has been read.
        if (!r.ok() || !(*r)->ReadBody().ok()) {
          failed = true;
          break;
        }
        ++n;
      }
      total += n;
    });
  }
  for (auto& t : ts) t.join();
  double secs = absl::ToDoubleSeconds(absl::Now() - start);
  std::printf("small keep-alive GET through Client: %d client threads, %lld requests in %.2f s: %.0f requests/s%s\n",
              threads, static_cast<long long>(total.load()), secs, total / secs,
              failed ? " (some clients failed)" : "");
}

void UploadBody(int64_t bytes) {
  // Declared before the Bench so that it outlives the server thread, whose handler writes to it.
  std::atomic<int64_t> got{0};
  Bench b([&](ResponseWriter& w, Request& r) {
    std::vector<char> buf(256 << 10);
    int64_t n = 0;
    for (;;) {
      auto k = r.body->Read(buf.data(), buf.size());
      if (!k.ok() || *k == 0) break;
      n += *k;
    }
    // Stored before the answer is written, so a client that has read the answer compares against
    // the final count.
    got = n;
    w.Write(std::to_string(n)).IgnoreError();
  });
  auto c = rt::net::Dial(rt::Context(), "tcp", b.addr);
  if (!c.ok()) return;
  absl::Time start = absl::Now();
  (*c)->Write(absl::StrCat("PUT /upload HTTP/1.1\r\nHost: bench.example\r\nContent-Length: ", bytes, "\r\n\r\n"))
      .IgnoreError();
  std::string chunk(1 << 20, 'u');
  for (int64_t sent = 0; sent < bytes;) {
    // The pieces must add up to the announced Content-Length: 2,621,440 bytes go out as two pieces
    // of 1,048,576 and one of 524,288.
    size_t k = static_cast<size_t>(std::min<int64_t>(chunk.size(), bytes - sent));
    if (!(*c)->Write(std::string_view(chunk).substr(0, k)).ok()) break;
    sent += k;
  }
  std::string buf;
  // The handler answers only after its read loop ends, so waiting here times the upload until the
  // server has consumed it, not until the last write was buffered.
  ReadAnswer(**c, buf);
  double secs = absl::ToDoubleSeconds(absl::Now() - start);
  // The amount is printed in units of 2^20 bytes but the rate in units of 10^6: 1,073,741,824
  // bytes in 2 s print as 1024 MB and 537 MB/s.
  std::printf("streamed request body: %lld MB in %.2f s: %.0f MB/s%s\n", static_cast<long long>(bytes >> 20), secs,
              (bytes / 1e6) / secs, got == bytes ? "" : " (short!)");
}

// The handler sets no Content-Length, and the client asks for the connection to be closed, so its
// read loop can run to the end of the stream without parsing the chunks.
void DownloadBody(int64_t bytes) {
  Bench b([&](ResponseWriter& w, Request&) {
    std::string chunk(1 << 20, 'd');
    for (int64_t sent = 0; sent < bytes;) {
      size_t k = static_cast<size_t>(std::min<int64_t>(chunk.size(), bytes - sent));
      if (!w.Write(std::string_view(chunk).substr(0, k)).ok()) return;
      sent += k;
    }
  });
  auto c = rt::net::Dial(rt::Context(), "tcp", b.addr);
  if (!c.ok()) return;
  absl::Time start = absl::Now();
  (*c)->Write("GET /download HTTP/1.1\r\nHost: bench.example\r\nConnection: close\r\n\r\n").IgnoreError();
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    auto k = (*c)->Read(buf.data(), buf.size());
    if (!k.ok() || *k == 0) break;
    total += *k;
  }
  double secs = absl::ToDoubleSeconds(absl::Now() - start);
  // The wire total also counts the response head and the chunk framing, so a complete download
  // comes out above the body size.
  std::printf("streamed chunked response body: %lld MB (%lld bytes on the wire) in %.2f s: %.0f MB/s%s\n",
              static_cast<long long>(bytes >> 20), static_cast<long long>(total), secs, (bytes / 1e6) / secs,
              total >= bytes ? "" : " (short!)");
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("runtime_http_benchmark");
  int threads = 8;
  double seconds = 3;
  int64_t mb = 1024;
  flags.Int(&threads, "threads", 8, "client tasks");
  flags.Float(&seconds, "seconds", 3, "seconds each small-request run lasts");
  flags.Int64(&mb, "mb", 1024, "MB of the upload and the download");
  flags.Parse(argc, argv);
  // The runs go one after the other so they don't compete for the CPU. A failed client shows only
  // in the printed line; the exit code stays 0.
  SmallGets(threads, seconds);
  SmallGetsWithClient(threads, seconds);
  UploadBody(mb << 20);
  DownloadBody(mb << 20);
  return 0;
}
