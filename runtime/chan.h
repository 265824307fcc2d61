// Channels (bounded queues) and Select.
//
//   rt::Chan<int> ch(10);        // capacity 10; Chan<int>(0) is unbuffered
//   ch.Send(ctx, 1);             // blocks while full; error if ctx ends or ch closed
//   std::optional<int> v = ch.Recv(ctx);   // nullopt once closed and drained (or ctx ended)
//   ch.Close();
//
//   rt::Select()
//       .Recv(ch, [&](std::optional<int> v) { ... })   // nullopt: closed
//       .On(stop_event, [&] { ... })
//       .Done(ctx, [&] { ... })
//       .After(absl::Seconds(1), [&] { ... })
//       .Wait();                 // runs exactly one case's action; returns its index
//
// Chan is shared by reference: construct it once (often in a shared_ptr or
// as a member) and pass references; it must outlive every call and Select
// that uses it. All operations are thread-safe. Values pass in FIFO order
// per channel; a blocked unbuffered Send returns once a receiver has the
// value, and a Send that ends with an error never delivers it.
// Sending on a closed channel returns FailedPrecondition("send on closed
// channel") rather than crashing.
#ifndef ZU_RUNTIME_CHAN_H_
#define ZU_RUNTIME_CHAN_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/sync.h"

namespace rt {

namespace internal {

// A waiter that Select parks on; waitables notify it when they may have
// become ready. The notified flag is guarded by mu.
//
// A waiting Select completes exactly one case. Whoever completes one -- the
// Select itself, or a peer handing a value to (or taking one from) a Select
// parked on an unbuffered channel -- first claims the waiter: `claimed`
// becomes the case index, under one process-wide lock, so two Selects can
// meet on an unbuffered channel without either completing twice.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool notified = false;
  int claimed = -1;  // guarded by the claim lock
  void Notify();
  // Waits until notified or the deadline; resets notified. True if notified.
  bool WaitUntil(absl::Time deadline);
};

// Claims self for case idx; a null self (a plain non-blocking operation)
// always succeeds. False if self was claimed already.
bool ClaimSelf(Waiter* self, int idx);
// Claims a parked peer for its case idx and wakes it; false if taken.
bool ClaimPeer(Waiter* peer, int idx);
// Claims both or neither: 0 done, 1 self was taken, 2 peer was taken.
int ClaimPair(Waiter* self, int self_idx, Waiter* peer, int peer_idx);
// The claimed case of w, or -1.
int Claimed(Waiter* w);

// Base of everything Select can wait on.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual void AddWaiter(Waiter* w) = 0;
  virtual void RemoveWaiter(Waiter* w) = 0;
};

}  // namespace internal

template <typename T>
class Chan : public internal::Waitable {
 public:
  explicit Chan(size_t capacity = 0);
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  ~Chan() override;

  // Blocks until the value is taken into the buffer (or, unbuffered, by a
  // receiver). Errors: ctx.Err(), or FailedPrecondition if closed.
  absl::Status Send(const Context& ctx, T v);
  absl::Status Send(T v) { return Send(Context(), std::move(v)); }
  // Sends the values of *vs in order, as many at once as the buffer has room
  // for, waking receivers once per lot rather than once per value (so a
  // producer of bursts does not wake a waiting consumer for each). Returns
  // when all are buffered; on an error (as Send's) the values not buffered
  // are left at the end of *vs, the rest removed. Unbuffered: value by value,
  // as Send.
  absl::Status SendMany(const Context& ctx, std::vector<T>* vs);
  // Non-blocking send; false if it would block or the channel is closed.
  // On an unbuffered channel it succeeds only while a receiver waits (in
  // Recv, or a Select waiting with a Recv case on this channel).
  bool TrySend(T v);
  // As TrySend, but moves *v out only when the send succeeds.
  bool TrySendFrom(T* v);

  // Blocks for a value; nullopt when closed and drained, or ctx ended.
  std::optional<T> Recv(const Context& ctx);
  std::optional<T> Recv() { return Recv(Context()); }
  // Non-blocking receive. Returns true and sets *v (nullopt means closed)
  // when a receive completed; false if it would block. On an unbuffered
  // channel it succeeds while a sender waits (in Send or in a Select).
  bool TryRecv(std::optional<T>* v);
  // Non-blocking receive of up to max values at once: appends them to *out
  // in order and returns how many (0 when none is ready, also once closed).
  // Blocked senders are woken once for the lot, so a consumer can drain a
  // busy queue without a wake-up per value. Unbuffered: at most one.
  size_t TryRecvMany(std::vector<T>* out, size_t max);

  // Closes the channel; receivers drain the buffer, then see nullopt.
  // Closing twice does nothing.
  void Close();
  bool Closed() const;
  size_t Len() const;
  size_t Cap() const { return cap_; }

  void AddWaiter(internal::Waiter* w) override;
  void RemoveWaiter(internal::Waiter* w) override;

  // Used by Select: one attempt of a receive / send case idx of the Select
  // waiting on w (null: not waiting yet), claiming w when it completes; and
  // parking a case while the Select waits, so that peers can complete it.
  bool SelectRecv(internal::Waiter* w, int idx, std::optional<T>* slot);
  bool SelectSend(internal::Waiter* w, int idx, T* v);
  void ParkRecv(internal::Waiter* w, int idx, std::optional<T>* slot);
  void ParkSend(internal::Waiter* w, int idx, T* v);
  void Unpark(internal::Waiter* w);

 private:
  struct ParkedRecv {
    internal::Waiter* w;
    int idx;
    std::optional<T>* slot;
  };
  struct ParkedSend {
    internal::Waiter* w;
    int idx;
    T* value;
  };
  // Hands v to a parked Select receiver; false if there is none.
  bool GiveToParkedLocked(T& v) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Takes a value from a parked Select sender; false if there is none.
  bool TakeFromParkedLocked(std::optional<T>* out) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Wakes blocked Send/Recv calls and Select waiters after a change.
  void NotifyLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // any change of the fields below
  // Buffered values. Unbuffered, these are the values offered by blocked
  // senders (or handed to a waiting receiver by TrySend), and ids_ names
  // each one's sender (0: nobody waits for it) so a sender that gives up
  // takes its value back.
  std::deque<T> buf_ ABSL_GUARDED_BY(mu_);
  std::deque<uint64_t> ids_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  size_t receivers_waiting_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<internal::Waiter*> waiters_ ABSL_GUARDED_BY(mu_);
  std::vector<ParkedRecv> precv_ ABSL_GUARDED_BY(mu_);  // unbuffered only
  std::vector<ParkedSend> psend_ ABSL_GUARDED_BY(mu_);  // unbuffered only
};

// Select: waits for the first ready case, runs its action, returns its index
// (the order cases were added; -1 for the Default case). Ready cases are
// chosen in the order added. Without cases or a default it blocks forever.
// A Select is used once, by one thread; actions run on that thread after
// the wait, never under a channel's lock. A Send case on a closed channel
// never fires.
// The value and action parameters take the channel's type as it is, so
// lambdas and convertible values can be passed directly.
class Select {
 public:
  Select() = default;
  template <typename T>
  Select& Recv(Chan<T>& ch, std::function<void(std::optional<std::type_identity_t<T>>)> fn);
  template <typename T>
  Select& Send(Chan<T>& ch, std::type_identity_t<T> v, std::function<void()> fn = nullptr);
  Select& On(const Event& e, std::function<void()> fn);
  Select& Done(const Context& ctx, std::function<void()> fn);
  // Ready once d has passed on the clock.
  Select& After(absl::Duration d, std::function<void()> fn, Clock& clock = RealClock());
  // A default case: taken when nothing else is ready at once.
  Select& Default(std::function<void()> fn);
  int Wait();

 private:
  struct Case {
    // Attempts the case for the Select waiting on the waiter (null on the
    // first pass); true if it completed.
    std::function<bool(internal::Waiter*)> try_fire;
    std::function<void(internal::Waiter*)> park, unpark;  // while waiting
    std::function<void()> action;
    std::optional<absl::Time> deadline;
    std::shared_ptr<internal::Waitable> owned;  // adapter for events
    std::shared_ptr<void> keep;                 // state the case needs while the Select lives
  };
  std::vector<Case> cases_;
  std::function<void()> default_;
};

}  // namespace rt

#include "runtime/chan_impl.h"  // template definitions

#endif  // ZU_RUNTIME_CHAN_H_
