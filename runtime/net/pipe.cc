// In-memory pipes, and the Conn that returns a prefix before its inner
// Conn's bytes.
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "runtime/net/conn.h"
#include "runtime/net/conn_impl.h"
#include "runtime/net/readable_impl.h"
#include "runtime/status.h"

namespace rt::net {
namespace {

using internal::ClosedError;
using internal::PeerCloseSlot;
using internal::TimeoutError;

// ---- in-memory pipes ----

// One direction of a pipe: bytes written by one end, read by the other.
struct PipeDir {
  // 262144 bytes; a writer that finds this much unread waits for the reader.
  static constexpr size_t kCap = 256 << 10;
  absl::Mutex mu;
  std::deque<char> buf ABSL_GUARDED_BY(mu);
  bool writer_closed ABSL_GUARDED_BY(mu) = false;  // writing end closed or shut down: EOF after drain
  bool reader_closed ABSL_GUARDED_BY(mu) = false;  // reading end closed: writes fail
  absl::Time read_deadline ABSL_GUARDED_BY(mu) = absl::InfiniteFuture();
  absl::Time write_deadline ABSL_GUARDED_BY(mu) = absl::InfiniteFuture();
  // A waiter remembers the generation it saw, so changing a deadline wakes it to wait again with
  // the new one.
  uint64_t rgen ABSL_GUARDED_BY(mu) = 0, wgen ABSL_GUARDED_BY(mu) = 0;  // bumped on deadline change
  PeerCloseSlot writer_gone;  // fired when the writing end closes
};

// One end of a pipe. The two ends share two PipeDirs crosswise, one end's rx_ being the other's
// tx_, and shared ownership keeps both directions valid after either end is destroyed. Each
// direction has its own lock, so reads and writes on one end do not contend.
class PipeConn : public Conn {
 public:
  PipeConn(std::shared_ptr<PipeDir> rx, std::shared_ptr<PipeDir> tx, std::string local, std::string remote)
      : rx_(std::move(rx)), tx_(std::move(tx)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~PipeConn() override { Close().IgnoreError(); }

  // Returns what is buffered, up to n, without waiting for n bytes. The order of checks matters:
  // buffered bytes come before end of file, so nothing written before a shutdown is lost, and
  // before the deadline, so they are delivered even when it has passed.
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // Here 0 does not mean end of file, as it does below.
    if (n == 0) return 0;
    absl::MutexLock l(&rx_->mu);
    for (;;) {
      if (rx_->reader_closed) return ClosedError();
      if (!rx_->buf.empty()) {
        size_t k = std::min(n, rx_->buf.size());
        std::copy(rx_->buf.begin(), rx_->buf.begin() + k, buf);
        rx_->buf.erase(rx_->buf.begin(), rx_->buf.begin() + k);
        return k;
      }
      if (rx_->writer_closed) return 0;
      absl::Time dl = rx_->read_deadline;
      if (absl::Now() >= dl) return TimeoutError();
      // Taken under the same lock as dl, so a deadline change after this point makes the condition
      // true. Whatever ends the wait, the loop checks everything again.
      uint64_t gen = rx_->rgen;
      auto cond = [&]() ABSL_SHARED_LOCKS_REQUIRED(rx_->mu) {
        return rx_->reader_closed || !rx_->buf.empty() || rx_->writer_closed || rx_->rgen != gen;
      };
      rx_->mu.AwaitWithDeadline(absl::Condition(&cond), dl);
    }
  }

  // Returns once all of data is buffered, not once it is read. With an empty pipe, 300000 bytes go
  // in as 262144, then the other 37856 as the reader makes room. On an error the part already
  // buffered stays there, and the status does not tell how much that was.
  absl::Status Write(std::string_view data) override {
    absl::MutexLock l(&tx_->mu);
    size_t off = 0;
    while (off < data.size()) {
      if (tx_->writer_closed) return ClosedError();
      if (tx_->reader_closed) return absl::FailedPreconditionError("io: read/write on closed pipe");
      absl::Time dl = tx_->write_deadline;
      if (absl::Now() >= dl) return TimeoutError();
      if (tx_->buf.size() < PipeDir::kCap) {
        size_t k = std::min(data.size() - off, PipeDir::kCap - tx_->buf.size());
        tx_->buf.insert(tx_->buf.end(), data.data() + off, data.data() + off + k);
        off += k;
        continue;
      }
      uint64_t gen = tx_->wgen;
      auto cond = [&]() ABSL_SHARED_LOCKS_REQUIRED(tx_->mu) {
        return tx_->writer_closed || tx_->reader_closed || tx_->buf.size() < PipeDir::kCap || tx_->wgen != gen;
      };
      tx_->mu.AwaitWithDeadline(absl::Condition(&cond), dl);
    }
    return absl::OkStatus();
  }

  // Discards what this end has not read and makes the peer's writes fail, while bytes already sent
  // stay readable by the peer. The two locks are taken one after the other, never nested, so both
  // ends can close at once without deadlock.
  absl::Status Close() override {
    bool was;
    {
      absl::MutexLock l(&rx_->mu);
      // Only Close sets reader_closed, so a Close after CloseWrite still succeeds and a second
      // Close gets ClosedError.
      was = rx_->reader_closed;
      rx_->reader_closed = true;
      rx_->buf.clear();
    }
    {
      absl::MutexLock l(&tx_->mu);
      tx_->writer_closed = true;
    }
    // Fired with tx_->mu released, so a callback run from here could use the pipe without
    // deadlock.
    tx_->writer_gone.Fire();
    return was ? ClosedError() : absl::OkStatus();
  }
  // Half-close: the peer reads end of file after draining the buffer, while this end can go on
  // reading.
  absl::Status CloseWrite() override {
    {
      absl::MutexLock l(&tx_->mu);
      tx_->writer_closed = true;
    }
    tx_->writer_gone.Fire();
    return absl::OkStatus();
  }
  bool WatchPeerClose(std::function<void()> fn) override {
    // rx_ is the peer's tx_, so the peer's CloseWrite fires this as well as its Close.
    rx_->writer_gone.Arm(std::move(fn));
    return true;
  }
  void StopWatchPeerClose() override { rx_->writer_gone.Disarm(); }
  absl::Status SetReadDeadline(absl::Time t) override {
    absl::MutexLock l(&rx_->mu);
    rx_->read_deadline = t;
    ++rx_->rgen;
    return absl::OkStatus();
  }
  absl::Status SetWriteDeadline(absl::Time t) override {
    absl::MutexLock l(&tx_->mu);
    tx_->write_deadline = t;
    ++tx_->wgen;
    return absl::OkStatus();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<PipeDir> rx_, tx_;
  std::string local_, remote_;
};

// mu_ covers only the prefix and its notice. Calls to inner_ are made without it, so a Read
// blocked there does not hold up NotifyReadable or CancelReadable.
class PrefixConn : public Conn {
 public:
  PrefixConn(ConnPtr inner, std::string prefix) : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return 0;
    {
      absl::MutexLock l(&mu_);
      if (pos_ < prefix_.size()) {
        // Never mixes the two sources: with 10 prefix bytes left and n = 64 this returns 10, and
        // the next Read goes to inner_.
        size_t k = std::min(n, prefix_.size() - pos_);
        memcpy(buf, prefix_.data() + pos_, k);
        pos_ += k;
        // Frees the used-up prefix. With size and pos_ both 0, later reads fall through to inner_.
        if (pos_ == prefix_.size()) {
          prefix_.clear();
          prefix_.shrink_to_fit();
          pos_ = 0;
        }
        return k;
      }
    }
    return inner_->Read(buf, n);
  }
  absl::Status Write(std::string_view d) override { return inner_->Write(d); }
  absl::Status Close() override { return inner_->Close(); }
  absl::Status CloseWrite() override { return inner_->CloseWrite(); }
  absl::Status SetReadDeadline(absl::Time t) override { return inner_->SetReadDeadline(t); }
  absl::Status SetWriteDeadline(absl::Time t) override { return inner_->SetWriteDeadline(t); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  bool WatchPeerClose(std::function<void()> fn) override { return inner_->WatchPeerClose(std::move(fn)); }
  void StopWatchPeerClose() override { inner_->StopWatchPeerClose(); }
  // Prefix bytes still to read fire at once; then the inner Conn's notice.
  bool NotifyReadable(std::function<void()> fn) override {
    std::shared_ptr<internal::ReadableNotice> n;
    bool prefix_left;
    {
      absl::MutexLock l(&mu_);
      prefix_left = pos_ < prefix_.size();
      if (prefix_left && !notice_) {
        // Weak, so the stored notice does not itself keep the inner Conn alive.
        std::weak_ptr<Conn> inner = inner_;
        notice_ = std::make_shared<internal::ReadableNotice>([inner] {
          if (auto c = inner.lock()) c->Close().IgnoreError();
        });
      }
      n = notice_;
    }
    // (fn may run before this returns, and reads under mu_.)
    if (!prefix_left) return inner_->NotifyReadable(std::move(fn));
    (void)n->Arm(std::move(fn));
    // inner_ knows nothing of the prefix bytes, so the notice is fired by hand once armed.
    n->Fire();
    return true;
  }
  bool CancelReadable() override {
    std::shared_ptr<internal::ReadableNotice> n;
    {
      absl::MutexLock l(&mu_);
      n = notice_;
    }
    bool took = n && n->Cancel();
    // The inner call stands first so that it runs even when the prefix notice was cancelled; ||
    // would otherwise skip it.
    return inner_->CancelReadable() || took;
  }

 private:
  ConnPtr inner_;
  absl::Mutex mu_;
  std::string prefix_ ABSL_GUARDED_BY(mu_);
  size_t pos_ ABSL_GUARDED_BY(mu_) = 0;
  std::shared_ptr<internal::ReadableNotice> notice_ ABSL_GUARDED_BY(mu_);  // for the prefix
};

}  // namespace

ConnPtr WithPrefix(ConnPtr inner, std::string prefix) {
  // Nothing to replay, so the caller gets inner itself back, without a wrapper.
  if (prefix.empty()) return inner;
  return std::make_shared<PrefixConn>(std::move(inner), std::move(prefix));
}

std::pair<ConnPtr, ConnPtr> PipeConns() {
  auto a2b = std::make_shared<PipeDir>();
  auto b2a = std::make_shared<PipeDir>();
  // Arguments are (rx, tx): a reads b2a and writes a2b, and b has them swapped.
  ConnPtr a = std::make_shared<PipeConn>(b2a, a2b, "pipe", "pipe");
  ConnPtr b = std::make_shared<PipeConn>(a2b, b2a, "pipe", "pipe");
  return {a, b};
}

}  // namespace rt::net
