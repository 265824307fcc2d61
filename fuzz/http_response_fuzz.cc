// The HTTP client reading what a server answers: status lines, heads,
// chunked bodies, trailers, cookies, redirects, gzip. The first byte picks
// the request's options; the rest is the server's whole byte stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/http/client.h"
#include "runtime/http/cookiejar.h"
#include "runtime/net/conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  std::mutex mu;
  std::vector<std::thread> peers;
  rt::http::ClientOptions o;
  o.disable_keep_alives = true;
  // The low four bits are independent switches: 0x0D sets max_redirects to 1, leaves gzip off and
  // sends a HEAD request with a body.
  o.max_redirects = flags & 1;
  o.transparent_gzip = flags & 2;
  o.jar = std::make_shared<rt::http::CookieJar>();
  // Replaces the network: every dial gets a fresh pipe whose far end sends the same answer, so a
  // followed redirect reads those bytes again. The threads hold answer by reference and must
  // therefore be joined before this function returns.
  o.dial = [&](const rt::Context&, const std::string&, const std::string&) -> absl::StatusOr<rt::net::ConnPtr> {
    auto [mine, theirs] = rt::net::PipeConns();
    std::lock_guard<std::mutex> l(mu);
    peers.emplace_back([c = theirs, &answer] {
      // Writing on a second thread lets the peer take in the request while its answer is still
      // being sent.
      std::thread w([c, &answer] {
        c->Write(answer).IgnoreError();
        c->CloseWrite().IgnoreError();
      });
      char b[16384];
      for (;;) {
        auto n = c->Read(b, sizeof b);
        if (!n.ok() || *n == 0) break;
      }
      w.join();
      c->Close().IgnoreError();
    });
    return mine;
  };
  {
    // The client and response live in this inner block so that they are gone before the joins
    // below; a peer reads until its connection ends.
    rt::http::Client client(o);
    rt::http::Request req = rt::http::NewRequest(rt::Background(), (flags & 4) ? "HEAD" : "GET",
                                                 "http://fuzz.example/start", (flags & 8) ? "body" : "");
    auto resp = client.Do(std::move(req));
    if (resp.ok()) {
      auto body = (*resp)->ReadBody();
      (void)(*resp)->trailer.Get("X-T");
      (void)o.jar->Cookies(rt::http::ParseURL("http://fuzz.example/").value());
    }
  }
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> l(mu);
    // The threads are moved out under mu, which dial also takes, and joined without holding it.
    done.swap(peers);
  }
  for (auto& t : done) t.join();
  return 0;
}
