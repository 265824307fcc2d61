// The HTTP/1.1 server's parked answers: a handler that parks its answer
// (ResponseWriter::Park) leaves the connection with no task; the first of
// its wake-ups (the event, the deadline, the end of the request's context)
// resumes it on a pooled task, which runs its then and goes on to the
// connection's next request.
#include <algorithm>
#include <memory>
#include <utility>

#include "runtime/clock.h"
#include "runtime/http/server.h"
#include "runtime/http/server_core_impl.h"
#include "runtime/http/server_impl.h"
#include "runtime/process.h"
#include "runtime/task.h"

namespace rt::http {

namespace {

// Resumed answers run here: a few tasks, so that an event that wakes
// thousands of parked answers at once starts no thread for each.
TaskPool& ResumePool() {
  static TaskPool* pool = [] {
    TaskPool::Options o;
    o.max_tasks = static_cast<int>(std::max<size_t>(8, 2 * UsableCPUs()));
    o.max_queued = 1 << 20;
    return new TaskPool(o);  // lives for the process, as its tasks may
  }();
  return *pool;
}

}  // namespace

// Sets up the wake-ups of a parked answer; the first that comes resumes it.
void Server::Impl::ArmPark(std::shared_ptr<Exchange> ex) {
  auto impl = shared_from_this();
  auto wake = [impl, ex] { impl->WakeUp(ex); };
  Clock& clock = ex->wake.clock != nullptr ? *ex->wake.clock : RealClock();
  ex->woken.store(false);
  // Each may fire at once, here; the resume then waits for the lock.
  absl::MutexLock l(&ex->mu);
  ex->on_done = ex->req.ctx.OnDone(wake);
  ex->on_event = ex->wake.event.OnFire(wake);
  if (ex->wake.deadline != absl::InfiniteFuture()) ex->timer = clock.ScheduleAt(ex->wake.deadline, wake);
}

void Server::Impl::WakeUp(const std::shared_ptr<Exchange>& ex) {
  if (ex->woken.exchange(true)) return;
  auto impl = shared_from_this();
  if (ResumePool().Run([impl, ex] { impl->Resume(ex); }).ok()) return;
  // No task for it: the answer fails, and finishes on another task or,
  // when none can start, here at once.
  ex->cs->conn->Close().IgnoreError();
  if (TaskPool::Shared().Run([impl, ex] { impl->Resume(ex); }).ok()) return;
  Resume(ex);
}

// On a pooled task: the parked answer's then, and the connection's next
// request.
void Server::Impl::Resume(const std::shared_ptr<Exchange>& ex) {
  Registration on_event, on_done;
  uint64_t timer;
  {
    absl::MutexLock l(&ex->mu);
    on_event = std::move(ex->on_event);
    on_done = std::move(ex->on_done);
    timer = std::exchange(ex->timer, 0);
  }
  // Undone outside the lock: a wake-up that runs now takes no lock, and
  // this waits for it.
  on_event.Reset();
  on_done.Reset();
  if (timer != 0) (ex->wake.clock != nullptr ? *ex->wake.clock : RealClock()).Unschedule(timer);
  ex->wake = Wake{};
  Handler then = std::move(ex->then);
  ex->then = nullptr;
  std::shared_ptr<ConnState> cs = ex->cs;
  Sent sent = AfterHandler(ex, CallHandler(then, *ex->w, ex->req));
  if (sent == Sent::kParked) {
    ArmPark(std::move(cs->parked));
    return;
  }
  if (sent == Sent::kEnd || !NextRequest(*cs)) {
    Finish(*cs);
    return;
  }
  // The next request: this task parks the connection; one already in
  // (pipelined) is served on a task of the shared pool, as the poller's
  // would be, not on the few resuming answers.
  if (cs->buf.size() == 0) {
    Drive(cs, /*woke=*/false, /*may_block=*/false);
    return;
  }
  auto impl = shared_from_this();
  if (TaskPool::Shared().Run([impl, cs] { impl->Drive(cs, false, false); }).ok()) return;
  Finish(*cs);
}

}  // namespace rt::http
