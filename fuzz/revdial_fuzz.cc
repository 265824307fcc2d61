// The reverse-dial control lines, both ways: the agent's listener reading
// the coordinator's lines (and the pick-up answers of the connections it
// dials), and the coordinator's dialer reading the agent's lines. The input
// is the control stream, then, after the first NUL byte, the pick-up answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "revdial/v2/revdial.h"
#include "runtime/context.h"
#include "runtime/net/conn.h"

namespace {

// The far end of c: writes data, then reads until c closes.
std::thread Peer(rt::net::ConnPtr c, std::string data) {
  return std::thread([c, data] {
    std::thread w([c, data] {
      c->Write(data).IgnoreError();
      c->CloseWrite().IgnoreError();
    });
    char b[4096];
    for (;;) {
      auto n = c->Read(b, sizeof b);
      if (!n.ok() || *n == 0) break;
    }
    w.join();
    c->Close().IgnoreError();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string control = in.substr(0, nul);
  std::string answer = nul == std::string::npos ? "" : in.substr(nul + 1);

  // Listener side.
  {
    auto [mine, theirs] = rt::net::PipeConns();
    std::thread coordinator = Peer(theirs, control);
    auto dial = [answer](const rt::Context&) -> absl::StatusOr<rt::net::ConnPtr> {
      auto [a, b] = rt::net::PipeConns();
      Peer(b, answer).detach();  // ends when the listener closes a
      return a;
    };
    auto ln = revdial::NewListener(mine, dial);
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok()) break;
      (*c)->Close().IgnoreError();
    }
    ln->Close().IgnoreError();
    coordinator.join();
  }

  // Dialer side.
  {
    auto [mine, theirs] = rt::net::PipeConns();
    std::thread agent = Peer(theirs, control);
    auto d = revdial::NewDialer(mine, "/revdial");
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    std::thread dialing([d, ctx = ctx] {
      auto c = d->Dial(ctx);
      if (c.ok()) (*c)->Close().IgnoreError();
    });
    d->Done().Wait();
    cancel();
    dialing.join();
    d->Close().IgnoreError();
    agent.join();
  }
  return 0;
}
