// The HTTP server reading what a client sends: request heads, chunked
// bodies and trailers, form and query values, credentials, cookies, ranges.
// The input is the whole byte stream of one client connection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "absl/time/time.h"
#include "runtime/http/http.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"

namespace {

void Handle(rt::http::ResponseWriter& w, rt::http::Request& r) {
  r.ParseForm().IgnoreError();
  (void)r.FormValue("a");
  (void)r.BasicAuth();
  (void)r.Cookie("c");
  (void)r.url.Query();
  if (r.url.path == "/file") {
    rt::StringReader content("0123456789abcdefghijklmnopqrstuvwxyz");
    // 36 is the length of the literal above (10 digits and 26 letters) and must change with it.
    rt::http::ServeContent(w, r, "f.txt", absl::FromUnixSeconds(1600000000), content, 36);
    return;
  }
  // Trailers follow the last chunk on the wire, so the body is read to its end before r.trailer is
  // used below.
  if (r.body) {
    char buf[4096];
    for (;;) {
      auto n = r.body->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
    }
  }
  // A trailer's name is announced ahead of the body and its value is set after the body has been
  // written, hence the order of these three lines.
  w.header().Set("Trailer", "X-Seen");
  w.Write(r.url.path).IgnoreError();
  w.header().Set("X-Seen", r.trailer.Get("X-T"));
}

// Built on first use, shared by later inputs and never deleted, so no destructor runs at exit.
rt::http::Server& TheServer() {
  static rt::http::Server* srv = [] {
    rt::http::ServerOptions o;
    o.max_header_bytes = 64 << 10;
    o.error_log = [](const std::string&) {};
    return new rt::http::Server(Handle, o);
  }();
  return *srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [client, server] = rt::net::PipeConns();
  std::string in(reinterpret_cast<const char*>(data), size);
  // Writer and reader have their own threads because ServeConn occupies this one. CloseWrite marks
  // the end of the client's bytes.
  std::thread writer([c = client, in] {
    c->Write(in).IgnoreError();
    c->CloseWrite().IgnoreError();
  });
  std::thread reader([c = client] {
    char b[65536];
    for (;;) {
      auto n = c->Read(b, sizeof b);
      if (!n.ok() || *n == 0) break;
    }
  });
  TheServer().ServeConn(server);
  // Closed before the joins, because the reader loops until a read fails or returns nothing.
  server->Close().IgnoreError();
  writer.join();
  reader.join();
  client->Close().IgnoreError();
  return 0;
}
