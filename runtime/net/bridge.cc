#include "runtime/net/bridge.h"

#include <memory>
#include <string_view>

#include "runtime/io.h"
#include "runtime/sync.h"
#include "runtime/task.h"

namespace rt::net {

namespace {

constexpr size_t kChunk = 32 << 10;

struct Joined : std::enable_shared_from_this<Joined> {
  ConnPtr a, b;
  std::function<void()> done;
  Once end_once;

  void End() {
    end_once.Do([this] {
      a->Close().IgnoreError();
      b->Close().IgnoreError();
      if (done) done();
    });
  }

  // Parks src until it has bytes for dst; false where src cannot be parked.
  bool Park(const ConnPtr& src, const ConnPtr& dst) {
    auto self = shared_from_this();  // until the notice runs (a Close runs it too)
    return src->NotifyReadable([self, src, dst] { self->Pass(src, dst); });
  }

  // One readable notice: what src holds goes to dst, then src parks again.
  void Pass(const ConnPtr& src, const ConnPtr& dst) {
    char buf[kChunk];
    auto n = src->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0 || !dst->Write(std::string_view(buf, *n)).ok()) {
      End();
      return;
    }
    if (!Park(src, dst)) Copy(src, dst);
  }

  // The direction on a task of its own, to its end.
  void Copy(const ConnPtr& src, const ConnPtr& dst) {
    auto self = shared_from_this();
    if (!rt::Spawn([self, src, dst] {
          rt::Copy(*dst, *src).IgnoreError();
          self->End();
        }).ok()) {
      End();
    }
  }
};

}  // namespace

absl::Status Bridge(ConnPtr a, ConnPtr b, std::function<void()> done) {
  auto j = std::make_shared<Joined>();
  j->a = a;
  j->b = b;
  j->done = std::move(done);
  for (auto [src, dst] : {std::pair{a, b}, std::pair{b, a}}) {
    if (j->Park(src, dst)) continue;
    absl::Status s = rt::Spawn([j, src = src, dst = dst] {
      rt::Copy(*dst, *src).IgnoreError();
      j->End();
    });
    if (!s.ok()) {
      j->End();
      return s;
    }
  }
  return absl::OkStatus();
}

}  // namespace rt::net
