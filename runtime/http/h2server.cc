// The HTTP/2 server side of a connection, on libnghttp2.
//
// One session per connection, all its state under one lock. The session
// reads only when the runtime's poller says bytes are there (one Read per
// notice), feeds them to nghttp2 and writes what it wants to send; between
// those it holds no thread. Each request runs its handler on a pooled task
// once its header block is in; its body streams to the handler (the flow
// control windows open as the handler reads), its answer streams back
// through a data source that defers while the handler has sent nothing
// new.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "runtime/http/server_impl.h"
#include "runtime/task.h"

namespace rt::http::internal {

namespace {

// 256 << 10 is 262144 bytes. A client gets credit back as the handler reads, so this also bounds
// what piles up in H2Stream::in.
constexpr size_t kStreamWindow = 256 << 10;
// 4 << 20 is 4194304 bytes for all streams together, room for 16 full stream windows, so a few
// slow handlers do not hold up the other streams.
constexpr size_t kConnWindow = 4 << 20;
constexpr size_t kMaxPendingOut = 256 << 10;  // answer bytes a handler may have queued

class H2Conn;

// One request and its answer, shared by the connection's reader, the handler's H2Body and
// H2Writer, and the connection's queues. nghttp2 keeps a raw pointer to it, so streams_ must own
// it until OnStreamClose clears that pointer or the connection is dead.
struct H2Stream {
  int32_t id = 0;
  // Keeps the connection alive while a handler holds the stream. The cycle through streams_ ends
  // when OnStreamClose erases the entry or End clears the map.
  std::shared_ptr<H2Conn> conn;
  Request req;
  std::string method, path, scheme, authority;
  uint64_t head_bytes = 0;
  bool too_big = false;
  absl::Time opened;
  // Guarded by the connection's lock.
  std::string in;
  bool in_eof = false, discard = false;
  std::string out;
  // out_eof: nothing more will be appended to out. deferred: ReadOut found nothing to send, and
  // nghttp2 will not ask again before Resume. closed: the stream is over, by nghttp2's word or
  // through End.
  bool out_eof = false, deferred = false, closed = false;
  std::vector<std::pair<std::string, std::string>> trailers;
  // Fired after a normal end of the stream as well as after a reset.
  Event gone;
  CancelFunc cancel;
};

// Drives one nghttp2 session. The static callbacks run inside nghttp2_session_mem_recv or
// nghttp2_session_mem_send, so mu_ is already held and they must not lock it; handlers come in
// through H2Body and H2Writer, which do lock it. An object must be owned by a shared_ptr, because
// timers, read notices and handler tasks keep it alive through shared_from_this.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(net::ConnPtr c, H2Options o, std::function<void()> done)
      : conn_(std::move(c)), o_(std::move(o)), done_(std::move(done)) {}
  ~H2Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  bool Init();
  void Start();
  void End();

  absl::Mutex mu_;
  nghttp2_session* session_ = nullptr;

  // Sends what the session wants to send; false once the connection is dead.
  bool SendLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Only marks the stream as having data again; the caller must follow with SendLocked for the
  // bytes to leave.
  void Resume(H2Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    if (s.deferred && !s.closed) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
  }
  bool dead() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return dead_; }
  const H2Options& opts() const { return o_; }
  const net::ConnPtr& conn() const { return conn_; }
  void HandlerDone();
  void FireLater(std::shared_ptr<H2Stream> s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { fire_.push_back(std::move(s)); }
  void FireClosed() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* u);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t id, const uint8_t* data, size_t len, void* u);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* u);

  void OnReadable();
  void Park();
  void Stop(uint32_t code, const std::string& why) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Dispatch(std::shared_ptr<H2Stream> s);
  void ArmHead() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ArmIdle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ArmTimer(absl::Duration limit, bool head) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ClearTimer() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void OnTimer(uint64_t gen, bool head);
  Clock& clock() { return o_.clock != nullptr ? *o_.clock : RealClock(); }

  net::ConnPtr conn_;
  H2Options o_;
  std::function<void()> done_;
  // Once set, the session is neither fed nor asked for output; End may still have to run.
  bool dead_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  bool done_called_ ABSL_GUARDED_BY(mu_) = false;
  // Counted from before the task is queued until HandlerDone; done_ waits for zero.
  int handlers_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  bool got_request_ ABSL_GUARDED_BY(mu_) = false;
  bool in_block_ ABSL_GUARDED_BY(mu_) = false;
  // Frame lengths as received, before header decompression, unlike H2Stream::head_bytes, which
  // counts decoded fields.
  uint64_t block_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  double reset_tokens_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Time reset_refilled_ ABSL_GUARDED_BY(mu_);
  size_t open_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t timer_ ABSL_GUARDED_BY(mu_) = 0;
  // Raised by each ClearTimer, so a timer callback already waiting for the lock finds another
  // number and does nothing.
  uint64_t timer_gen_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<int32_t, std::shared_ptr<H2Stream>> streams_ ABSL_GUARDED_BY(mu_);  // open ones
  // Streams whose header block is complete. OnReadable takes them out and dispatches them after
  // unlocking, since Dispatch locks mu_ itself.
  std::vector<std::shared_ptr<H2Stream>> ready_ ABSL_GUARDED_BY(mu_);
  // Closed streams whose event and cancel are still to run. That happens without the lock, because
  // what they wake may call back into the connection and mu_ is not reentrant.
  std::vector<std::shared_ptr<H2Stream>> fire_ ABSL_GUARDED_BY(mu_);
  std::string wbuf_;
  bool on_task_ = false;  // reads on a task of its own (set before it starts)
};

H2Stream* StreamOf(nghttp2_session* s, int32_t id) {
  return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

// The request body as a handler reads it.
class H2Body : public Reader {
 public:
  explicit H2Body(std::shared_ptr<H2Stream> s) : s_(std::move(s)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    H2Conn& c = *s_->conn;
    absl::MutexLock l(&c.mu_);
    H2Stream* s = s_.get();
    auto has = [s]() { return !s->in.empty() || s->in_eof || s->closed; };
    // Needs no signal: absl tests the condition again when another holder releases mu_, and in,
    // in_eof and closed change under it.
    c.mu_.Await(absl::Condition(&has));
    // Tested before in_eof and closed, so bytes that arrived before the end or a reset are still
    // delivered.
    if (!s->in.empty()) {
      size_t k = std::min(n, s->in.size());
      memcpy(buf, s->in.data(), k);
      s->in.erase(0, k);
      // Gives the client k bytes of credit on the stream and the connection; SendLocked then sends
      // any window update that is due.
      nghttp2_session_consume(c.session_, s->id, k);
      c.SendLocked();
      return k;
    }
    if (s->in_eof) return 0;
    return absl::AbortedError("http2: stream reset by the client");
  }

 private:
  std::shared_ptr<H2Stream> s_;
};

// Takes a lower-case name. These fields belong to a single HTTP/1 connection, and HTTP/2 forbids
// connection-specific fields. "trailer" is left out as well, after CommitLocked has read the names
// in it.
bool ConnectionSpecific(const std::string& lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "trailer";
}

// Queues the answer in the stream's out and passes it on in two steps: CommitLocked submits the
// head once, then ReadOut hands over body bytes whenever nghttp2 builds a frame. The handler's
// task calls Finish after the handler, also after Abort.
class H2Writer : public ResponseWriter {
 public:
  explicit H2Writer(std::shared_ptr<H2Stream> s) : s_(std::move(s)), head_(s_->req.method == "HEAD") {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    absl::MutexLock l(&s_->conn->mu_);
    // The first status stays; later calls change nothing.
    if (status_ == 0) status_ = status;
  }
  absl::Status Write(std::string_view data) override {
    H2Conn& c = *s_->conn;
    absl::MutexLock l(&c.mu_);
    H2Stream* s = s_.get();
    if (s->closed || c.dead()) return absl::AbortedError("http2: stream closed");
    if (s->out_eof) return absl::FailedPreconditionError("http2: write after the answer ended");
    if (status_ == 0) status_ = 200;
    // An answer without a body still counts what the handler wrote, but queues nothing.
    if (!BodyAllowed(status_) || head_) {
      written_ += static_cast<int64_t>(data.size());
      return absl::OkStatus();
    }
    written_ += static_cast<int64_t>(data.size());
    s->out.append(data);
    // A short answer waits here for Finish, which then knows its full size: 20 bytes written in
    // all go out with Content-Length 20. Past kBufferSize, or when each write is to be flushed,
    // the head leaves without that length.
    if (!committed_ && s->out.size() < kBufferSize && !flush_each_) return absl::OkStatus();
    if (!committed_) CommitLocked(false);
    c.Resume(*s);
    c.SendLocked();
    auto room = [s, &c]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(c.mu_) {
      return s->out.size() <= kMaxPendingOut || s->closed || c.dead();
    };
    // The data is queued before the wait, so one large write may pass the limit. With 1048576
    // bytes written, the call returns once 786432 have gone and 262144 are left. The reader makes
    // room meanwhile, by sending again after each window update.
    c.mu_.Await(absl::Condition(&room));
    if (s->closed || c.dead()) return absl::AbortedError("http2: stream closed");
    return absl::OkStatus();
  }
  absl::Status Flush() override {
    H2Conn& c = *s_->conn;
    absl::MutexLock l(&c.mu_);
    if (s_->closed || c.dead()) return absl::AbortedError("http2: stream closed");
    if (status_ == 0) status_ = 200;
    // Commits even with an empty body, so the client sees the status early.
    if (!committed_) CommitLocked(false);
    c.Resume(*s_);
    return c.SendLocked() ? absl::OkStatus() : absl::AbortedError("http2: connection closed");
  }
  absl::StatusOr<TakenConn> TakeOver() override {
    return absl::FailedPreconditionError("http2: a stream's connection cannot be taken over");
  }
  const Event& ClientGone() const override { return s_->gone; }
  void SetFlushEachWrite(bool on) override {
    absl::MutexLock l(&s_->conn->mu_);
    flush_each_ = on;
  }
  void Abort() override {
    H2Conn& c = *s_->conn;
    absl::MutexLock l(&c.mu_);
    aborted_ = true;
    // The client sees a reset instead of an answer that looks complete. Setting out_eof makes
    // later writes fail, and aborted_ keeps Finish from committing a head.
    if (!s_->closed) nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, s_->id, NGHTTP2_INTERNAL_ERROR);
    s_->out.clear();
    s_->out_eof = true;
    c.SendLocked();
  }
  int status() const override {
    absl::MutexLock l(&s_->conn->mu_);
    return status_;
  }
  int64_t written() const override {
    absl::MutexLock l(&s_->conn->mu_);
    return written_;
  }
  ConnOf Connection() const override {
    const net::ConnPtr& c = s_->conn->conn();
    return ConnOf{c, RawConn(c), static_cast<uint32_t>(s_->id)};
  }

  // After the handler: the rest of the answer goes out as the window allows.
  void Finish() {
    H2Conn& c = *s_->conn;
    absl::MutexLock l(&c.mu_);
    H2Stream* s = s_.get();
    if (!aborted_ && !s->closed && !c.dead()) {
      if (status_ == 0) status_ = 200;
      if (!committed_) CommitLocked(true);
      // Set after the commit and before Resume, so that the next ReadOut can end the stream.
      s->out_eof = true;
      // Declared trailers, with the values the handler set.
      for (const auto& name : declared_) {
        for (const auto& v : header_.Values(name)) s->trailers.emplace_back(absl::AsciiStrToLower(name), v);
      }
      c.Resume(*s);
    }
    if (!s->in_eof && !s->closed) {
      // The handler left the body unread: what comes is dropped.
      s->discard = true;
      // Returns the credit for bytes buffered but unread; OnDataChunk does the same for those
      // still to come. Otherwise they would go on taking up the window shared by the whole
      // connection.
      nghttp2_session_consume(c.session_, s->id, s->in.size());
      s->in.clear();
    }
    c.SendLocked();
  }

 private:
  void CommitLocked(bool final) ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->conn->mu_) {
    H2Stream* s = s_.get();
    H2Conn& c = *s->conn;
    committed_ = true;
    bool body = BodyAllowed(status_) && !head_;
    for (const auto& t : absl::StrSplit(header_.Get("Trailer"), ',')) {
      std::string n(absl::StripAsciiWhitespace(t));
      if (!n.empty()) declared_.push_back(n);
    }
    // The type is guessed from the bytes queued so far. A Flush before the first write has none to
    // judge by, so no type is set then.
    if (body && !header_.Has("Content-Type") && (!s->out.empty() || final)) {
      header_.Set("Content-Type", DetectContentType(s->out));
    }
    // Only at the end is out the whole body. With trailers declared, no length is added.
    if (final && body && declared_.empty() && !header_.Has("Content-Length")) {
      header_.Set("Content-Length", std::to_string(s->out.size()));
    }
    if (!header_.Has("Date")) header_.Set("Date", CurrentHTTPDate());
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status_));
    for (const auto& [k, vs] : header_.map()) {
      // HTTP/2 requires lower-case field names.
      std::string lower = absl::AsciiStrToLower(k);
      if (ConnectionSpecific(lower)) continue;
      for (const auto& v : vs) fields.emplace_back(lower, v);
    }
    for (const auto& n : declared_) header_.Del(n);  // set again after the body
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields) {
      // These point into the strings of fields, which must not change until the submit below.
      // Without the no-copy flags nghttp2 makes its own copies, so fields may go when this
      // returns.
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                               v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    if (!body) s->out.clear();
    nghttp2_data_provider prd{};
    prd.source.ptr = s;
    prd.read_callback = &H2Writer::ReadOut;
    // Without a provider the head itself ends the stream. Declared trailers need one even when
    // there is no body, since they are submitted from ReadOut.
    nghttp2_submit_response(c.session_, s->id, nva.data(), nva.size(), body || !declared_.empty() ? &prd : nullptr);
  }

  // Called by nghttp2 from SendLocked with the lock held, for at most length bytes at a time.
  static ssize_t ReadOut(nghttp2_session* session, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) {
    auto* s = static_cast<H2Stream*>(src->ptr);
    size_t n = std::min(length, s->out.size());
    memcpy(buf, s->out.data(), n);
    s->out.erase(0, n);
    if (s->out.empty() && s->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->trailers.empty()) {
        std::vector<nghttp2_nv> nva;
        for (auto& [k, v] : s->trailers) {
          nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // The trailers' own frame ends the stream, so the last data frame must not. If they cannot
        // be submitted, the data frame ends it as usual.
        if (nghttp2_submit_trailer(session, s->id, nva.data(), nva.size()) == 0) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        }
      }
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      // An empty queue before the end parks the stream. The flag lets Resume know that nghttp2 has
      // to be told of new data.
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  std::shared_ptr<H2Stream> s_;
  const bool head_;
  Header header_;
  std::vector<std::string> declared_;
  int status_ = 0;
  bool committed_ = false, flush_each_ = false, aborted_ = false;
  int64_t written_ = 0;
};


// Runs before any other thread knows the connection, hence without the lock. It queues the first
// settings; Start sends them.
bool H2Conn::Init() {
  nghttp2_session_callbacks* cb;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(cb, OnBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Stops nghttp2 from opening windows on receipt; credit is returned by the
  // nghttp2_session_consume calls instead, which ties a client's speed to the handler's reading.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return false;
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o_.limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(std::min<size_t>(o_.max_header_bytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  // Stream 0 stands for the connection, whose window the settings above cannot change.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(kConnWindow));
  reset_tokens_ = o_.limits.max_resets;
  reset_refilled_ = clock().Now();
  return true;
}

void H2Conn::Start() {
  {
    absl::MutexLock l(&mu_);
    ArmHead();  // the first request's head, from now
    SendLocked();
  }
  if (o_.set_idle) o_.set_idle(false);
  Park();
}

// Collects all pending frames into one buffer and writes them with a single call. The lock is held
// throughout, so bytes from different threads reach the connection in the order the session made
// them.
bool H2Conn::SendLocked() {
  if (dead_) return false;
  wbuf_.clear();
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      dead_ = true;
      break;
    }
    if (n == 0) break;
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (!wbuf_.empty()) {
    // Bounds how long a client that does not read can hold the lock.
    conn_->SetWriteDeadline(o_.write_timeout == absl::InfiniteDuration() ? absl::InfiniteFuture()
                                                                          : absl::Now() + o_.write_timeout)
        .IgnoreError();
    if (!conn_->Write(wbuf_).ok()) dead_ = true;
  }
  // clear keeps the capacity, so after a large burst the buffer is given back and an idle
  // connection stays small.
  if (wbuf_.capacity() > (64 << 10)) std::string().swap(wbuf_);
  if (dead_) conn_->Close().IgnoreError();
  return !dead_;
}

// Queues the closing frame, which the caller still has to send. Only the first call counts: when a
// callback stops the session and then fails, OnReadable's own error does not replace the reason.
void H2Conn::Stop(uint32_t code, const std::string& why) {
  if (stopped_) return;
  stopped_ = true;
  if (o_.log && code != NGHTTP2_NO_ERROR) o_.log(absl::StrCat("http2: ", conn_->RemoteAddr(), ": ", why));
  nghttp2_session_terminate_session(session_, code);
}

void H2Conn::ClearTimer() {
  if (timer_ != 0) clock().Unschedule(timer_);
  timer_ = 0;
  ++timer_gen_;
}

void H2Conn::ArmHead() { ArmTimer(o_.head_limit, true); }

void H2Conn::ArmIdle() { ArmTimer(o_.idle_limit, false); }

void H2Conn::ArmTimer(absl::Duration limit, bool head) {
  // One timer serves both limits, so arming either replaces the other.
  ClearTimer();
  if (limit == absl::InfiniteDuration()) return;
  auto self = shared_from_this();
  uint64_t gen = timer_gen_;
  timer_ = clock().ScheduleAt(clock().Now() + limit, [self, gen, head] { self->OnTimer(gen, head); });
}

void H2Conn::OnTimer(uint64_t gen, bool head) {
  absl::MutexLock l(&mu_);
  if (gen != timer_gen_ || dead_) return;
  timer_ = 0;
  if (head) {
    // A header block begun (or the first request) not whole in time: no answer.
    dead_ = true;
    conn_->Close().IgnoreError();
    return;
  }
  // An idle client is told of the end before the connection closes; nothing is open that could be
  // lost.
  Stop(NGHTTP2_NO_ERROR, "idle");
  SendLocked();
  dead_ = true;
  conn_->Close().IgnoreError();
}

void H2Conn::Park() {
  auto self = shared_from_this();
  // Asks for one notice, so OnReadable has to park again after each read.
  if (conn_->NotifyReadable([self] { self->OnReadable(); })) return;
  // A connection that cannot park reads on a task of its own.
  on_task_ = true;
  absl::Status st = rt::Spawn([self] {
    for (;;) {
      self->OnReadable();
      absl::MutexLock l(&self->mu_);
      if (self->ended_) return;
    }
  });
  if (!st.ok()) End();
}

void H2Conn::OnReadable() {
  char buf[16384];
  auto r = conn_->Read(buf, sizeof buf);
  // End of input and a read error both end the connection below.
  bool more = r.ok() && *r > 0;
  std::vector<std::shared_ptr<H2Stream>> ready;
  {
    absl::MutexLock l(&mu_);
    if (more && !dead_) {
      ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), *r);
      if (rv < 0 && !stopped_) Stop(rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_PROTOCOL_ERROR,
                                     nghttp2_strerror(static_cast<int>(rv)));
      SendLocked();
      ready.swap(ready_);
    }
    // After Stop, the session wants neither once its last frames are out, which ends the
    // connection.
    more = more && !dead_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_));
  }
  // Comes before Dispatch: a stream that closed during this read is finished here and then skipped
  // below.
  FireClosed();
  for (auto& s : ready) {
    bool closed;
    {
      absl::MutexLock l(&mu_);
      closed = s->closed;
    }
    if (!closed) Dispatch(std::move(s));  // (one reset before it began has no handler)
  }
  if (!more) {
    // Streams begun by this last read were dispatched first, so End counts their handlers.
    End();
    return;
  }
  if (!on_task_) Park();
}

// Runs its body once. done_ is called here if no handler is left, otherwise by the last
// HandlerDone; done_called_ keeps it to one call.
void H2Conn::End() {
  std::vector<std::shared_ptr<H2Stream>> open;
  bool call_done = false;
  {
    absl::MutexLock l(&mu_);
    if (ended_) return;
    ended_ = true;
    dead_ = true;
    ClearTimer();
    conn_->Close().IgnoreError();
    for (auto& [id, st] : streams_) {
      // Wakes handlers waiting in Read or Write, which then return an error.
      st->closed = true;
      fire_.push_back(st);
    }
    streams_.clear();
    call_done = handlers_ == 0 && !done_called_;
    if (call_done) done_called_ = true;
  }
  // Streams still open end with the connection.
  for (;;) {
    std::shared_ptr<H2Stream> s;
    {
      absl::MutexLock l(&mu_);
      if (fire_.empty()) break;
      s = std::move(fire_.back());
      fire_.pop_back();
    }
    s->gone.Fire();
    if (s->cancel) s->cancel();
  }
  if (call_done && done_) done_();
}

void H2Conn::FireClosed() {
  std::vector<std::shared_ptr<H2Stream>> fire;
  {
    absl::MutexLock l(&mu_);
    fire.swap(fire_);
  }
  for (auto& s : fire) {
    s->gone.Fire();
    if (s->cancel) s->cancel();
  }
}

void H2Conn::HandlerDone() {
  bool call_done = false;
  {
    absl::MutexLock l(&mu_);
    --handlers_;
    call_done = ended_ && handlers_ == 0 && !done_called_;
    if (call_done) done_called_ = true;
  }
  if (call_done && done_) done_();
}

void H2Conn::Dispatch(std::shared_ptr<H2Stream> s) {
  Request& req = s->req;
  req.proto = "HTTP/2.0";
  req.method = s->method;
  req.request_uri = s->path;
  req.remote_addr = o_.info.remote_addr;
  req.tls = o_.info.tls;
  req.tls_server_name = o_.info.tls_server_name;
  req.tls_negotiated_protocol = o_.info.tls_negotiated_protocol;
  req.tls_peer_certificates = o_.info.tls_peer_certificates;
  req.tls_version = o_.info.tls_version;
  req.tls_cipher_suite = o_.info.tls_cipher_suite;
  req.host = s->authority.empty() ? req.header.Get("Host") : s->authority;
  req.header.Del("Host");
  std::string cl = req.header.Get("Content-Length");
  {
    absl::MutexLock l(&mu_);
    // 0 if the request has already ended without a body, -1 for an unknown length; a valid
    // Content-Length replaces either.
    req.content_length = s->in_eof && s->in.empty() ? 0 : -1;
  }
  if (!cl.empty()) {
    int64_t v;
    if (absl::SimpleAtoi(cl, &v) && v >= 0) req.content_length = v;
  }
  auto [rctx, rcancel] = WithCancel(o_.ctx);
  req.ctx = rctx;
  s->cancel = rcancel;
  req.body = std::make_shared<H2Body>(s);
  auto url = ParseRequestURI(s->path);
  // Such a request still gets a task and a 400 through H2Writer, but the handler does not see it.
  bool bad = !url.ok() || s->method == "CONNECT" || s->path.find('\0') != std::string::npos;
  if (url.ok()) req.url = *std::move(url);
  {
    absl::MutexLock l(&mu_);
    // Counted before Run, because the task may finish before Run returns.
    ++handlers_;
  }
  auto self = shared_from_this();
  absl::Status st = TaskPool::Shared().Run([self, s, bad, cancel = rcancel] {
    H2Writer w(s);
    if (bad) {
      Error(w, "400 Bad Request: malformed request target", 400);
    } else {
      try {
        self->opts().handler(w, s->req);
      } catch (const std::exception& e) {
        if (self->opts().log) self->opts().log(absl::StrCat("http: handler for ", s->req.remote_addr, " threw: ", e.what()));
        w.Abort();
      } catch (...) {
        if (self->opts().log) self->opts().log(absl::StrCat("http: handler for ", s->req.remote_addr, " threw"));
        w.Abort();
      }
    }
    w.Finish();
    cancel();
    // Breaks the cycle of stream, request and body, so that the stream can be freed.
    s->req.body.reset();  // (it holds the stream)
    self->HandlerDone();
  });
  if (!st.ok()) {
    absl::MutexLock l(&mu_);
    --handlers_;
    // REFUSED_STREAM tells the client that the request was not processed and may be sent again.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    SendLocked();
  }
}

int H2Conn::OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (hd->type == NGHTTP2_HEADERS) {
    c->block_bytes_ = hd->length;
    c->in_block_ = (hd->flags & NGHTTP2_FLAG_END_HEADERS) == 0;
    // Not repeated for CONTINUATION, so a block sent in many small frames has one limit for the
    // whole.
    c->ArmHead();
  } else if (hd->type == NGHTTP2_CONTINUATION) {
    c->block_bytes_ += hd->length;
  }
  // Checked as soon as a frame header is in, before its payload is decoded: 16384 bytes followed
  // by a frame of 10000 count as 26384.
  if ((hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_CONTINUATION) &&
      c->block_bytes_ > c->o_.limits.max_header_block) {
    c->Stop(NGHTTP2_ENHANCE_YOUR_CALM, absl::StrCat("a header block over ", c->o_.limits.max_header_block, " bytes"));
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Conn::OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (f->hd.type != NGHTTP2_HEADERS || f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<H2Stream>();
  s->id = f->hd.stream_id;
  s->conn = c->shared_from_this();
  s->opened = c->clock().Now();
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  c->streams_[s->id] = s;
  // set_idle is called with mu_ held, so it must not call back into this connection.
  if (c->open_++ == 0 && c->o_.set_idle) c->o_.set_idle(false);
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                     const uint8_t* value, size_t valuelen, uint8_t, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  H2Stream* s = StreamOf(c->session_, f->hd.stream_id);
  if (s == nullptr) return 0;
  // The 32 bytes are HTTP/2's overhead per field: ":method" with "GET" counts 7 + 3 + 32 = 42.
  s->head_bytes += namelen + valuelen + 32;
  if (s->head_bytes > c->o_.max_header_bytes) {
    s->too_big = true;
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  }
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  // Fields after the request's head are trailers; pseudo-header names among them are dropped.
  if (f->headers.cat != NGHTTP2_HCAT_REQUEST) {
    if (n[0] != ':') s->req.trailer.Add(n, v);
    return 0;
  }
  if (n == ":method") {
    s->method = v;
  } else if (n == ":path") {
    s->path = v;
  } else if (n == ":scheme") {
    s->scheme = v;
  } else if (n == ":authority") {
    s->authority = v;
  } else if (n == "cookie" && s->req.header.Has("Cookie")) {
    // HTTP/2 lets a client split its cookies over several fields; handlers get them as one line.
    s->req.header.Set("Cookie", s->req.header.Get("Cookie") + "; " + v);
  } else if (n[0] != ':') {
    s->req.header.Add(n, v);
  }
  return 0;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  switch (f->hd.type) {
    case NGHTTP2_HEADERS: {
      c->in_block_ = false;
      // The block is whole, so its time limit ends. While streams are open no timer runs.
      if (c->open_ > 0) {
        c->ClearTimer();
      } else {
        c->ArmIdle();
      }
      c->got_request_ = true;
      H2Stream* s = StreamOf(c->session_, f->hd.stream_id);
      if (s != nullptr && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) s->in_eof = true;
      if (s != nullptr && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
        auto it = c->streams_.find(s->id);
        if (it != c->streams_.end()) c->ready_.push_back(it->second);  // its head is whole
      }
      break;
    }
    case NGHTTP2_DATA: {
      H2Stream* s = StreamOf(c->session_, f->hd.stream_id);
      if (s != nullptr && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) s->in_eof = true;
      break;
    }
    case NGHTTP2_RST_STREAM: {
      H2Stream* s = StreamOf(c->session_, f->hd.stream_id);
      const HTTP2Limits& lim = c->o_.limits;
      absl::Time now = c->clock().Now();
      // A reset soon after the stream opened, or for a stream no longer known, costs a token; one
      // on a stream open for at least reset_free_after is free.
      if (s == nullptr || now - s->opened < lim.reset_free_after) {
        // Tokens come back evenly, up to max_resets. With max_resets 100 and a reset_window of 10
        // s, half a second returns 0.5 / 10 * 100 = 5.
        double refill = absl::ToDoubleSeconds(now - c->reset_refilled_) / absl::ToDoubleSeconds(lim.reset_window) *
                        lim.max_resets;
        c->reset_tokens_ = std::min<double>(lim.max_resets, c->reset_tokens_ + refill);
        c->reset_refilled_ = now;
        if (c->reset_tokens_ < 1) {
          c->Stop(NGHTTP2_ENHANCE_YOUR_CALM, "too many stream resets");
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        c->reset_tokens_ -= 1;
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  H2Stream* s = StreamOf(session, id);
  // Nobody will read these bytes, so their credit goes back at once.
  if (s == nullptr || s->discard) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  s->in.append(reinterpret_cast<const char*>(data), len);
  (void)c;
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* u) {
  auto* c = static_cast<H2Conn*>(u);
  H2Stream* s = StreamOf(session, id);
  if (s == nullptr) return 0;
  s->closed = true;
  // Later callbacks for this id find null and leave the stream alone, which may be freed once its
  // handler is done.
  nghttp2_session_set_stream_user_data(session, id, nullptr);
  auto it = c->streams_.find(id);
  if (it != c->streams_.end()) {
    c->FireLater(std::move(it->second));  // its handler learns it is gone
    c->streams_.erase(it);
  }
  if (--c->open_ == 0) {
    // A header block still arriving keeps its own, already running limit.
    if (!c->in_block_) c->ArmIdle();
    if (c->o_.set_idle) c->o_.set_idle(true);
  }
  return 0;
}

}  // namespace

void ServeHTTP2(net::ConnPtr c, H2Options o, std::function<void()> done) {
  // Shared from the start, since Start and the callbacks use shared_from_this.
  auto h = std::make_shared<H2Conn>(std::move(c), std::move(o), std::move(done));
  if (!h->Init()) {
    if (h->opts().log) h->opts().log("http2: cannot set up a session");
    // End closes the connection and calls done, so the caller hears of a failed setup in the same
    // way as of a normal end.
    h->End();
    return;
  }
  h->Start();
}

}  // namespace rt::http::internal
