// The operations that do the work on a build machine: archives and files
// in, archives out, commands with streamed output, listings, removal.
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "runtime/chan.h"
#include "runtime/format.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "taskling/client.h"
#include "taskling/internal.h"
#include "taskling/respbody.h"

namespace taskling {
namespace {

using rt::http::Request;
using rt::http::Values;

Request FormRequest(const rt::Context& ctx, const std::string& method, const std::string& url, const Values& form) {
  Request req = rt::http::NewRequest(ctx, method, url, form.Encode());
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  return req;
}

// The reader's size is not known here, so the length is left at -1. There is no get_body, because
// a reader that has been consumed cannot be produced a second time.
Request StreamRequest(const rt::Context& ctx, const std::string& method, const std::string& url,
                      std::shared_ptr<rt::Reader> body) {
  Request req = rt::http::NewRequest(ctx, method, url);
  req.body = std::move(body);
  req.content_length = -1;
  req.get_body = nullptr;
  return req;
}

// The caller's output writer as the copier task sees it: Exec detaches it
// before returning, after which writes are dropped, so the copier never
// touches a writer its caller may have freed.
class GuardedWriter : public rt::Writer {
 public:
  explicit GuardedWriter(rt::Writer* w) : w_(w) {}
  // The lock is held through the write itself, so Detach waits for a write in progress and none
  // reaches the caller's writer after it returns. A dropped write reports success, which lets the
  // copy run on to its end.
  absl::Status Write(std::string_view data) override {
    absl::MutexLock l(&mu_);
    if (w_ == nullptr) return absl::OkStatus();
    return w_->Write(data);
  }
  void Detach() {
    absl::MutexLock l(&mu_);
    w_ = nullptr;
  }

 private:
  absl::Mutex mu_;
  rt::Writer* w_ ABSL_GUARDED_BY(mu_);
};

// What the copier hands back: remote tells how the command ended, exec why that could not be
// learned. At most one of them is an error.
struct Errs {
  absl::Status remote, exec;
};

}  // namespace

DirEntry::DirEntry(std::string line) : line_(absl::StripAsciiWhitespace(line)) {}

// A line with no tab gives "", where Field(line_, 0) would give the whole line.
std::string DirEntry::Perm() const {
  size_t i = line_.find('\t');
  return i == std::string::npos ? "" : line_.substr(0, i);
}

namespace {
// Fields count from 0, and one the line lacks is "": a file listed with four fields has no digest,
// which is field 4.
std::string Field(const std::string& line, size_t n) {
  std::vector<std::string> f = absl::StrSplit(line, '\t');
  return f.size() > n ? f[n] : "";
}
}  // namespace

std::string DirEntry::Name() const { return Field(line_, 1); }
bool DirEntry::IsDir() const { return !line_.empty() && line_[0] == 'd'; }
std::string DirEntry::Digest() const { return Field(line_, 4); }

absl::Status Client::PutTar(const rt::Context& ctx, std::shared_ptr<rt::Reader> tgz, const std::string& dir) {
  return DoOK(StreamRequest(ctx, "PUT", URL() + "/writetgz?dir=" + rt::http::QueryEscape(dir), std::move(tgz)));
}

absl::Status Client::PutTarFromURL(const rt::Context& ctx, const std::string& url, const std::string& dir) {
  Values form;
  form.Set("url", url);
  return DoOK(FormRequest(ctx, "POST", URL() + "/writetgz?dir=" + rt::http::QueryEscape(dir), form));
}

absl::Status Client::Put(const rt::Context& ctx, std::shared_ptr<rt::Reader> content, const std::string& path,
                         uint32_t mode) {
  Values q;
  // Goes out in decimal, so 0755 is sent as mode=493.
  q.Set("mode", std::to_string(mode));
  q.Set("path", path);
  return DoOK(StreamRequest(ctx, "PUT", URL() + "/write?" + q.Encode(), std::move(content)));
}

absl::StatusOr<std::unique_ptr<rt::ReadCloser>> Client::GetTar(const rt::Context& ctx, const std::string& dir) {
  std::string url = URL() + "/tgz?dir=" + rt::http::QueryEscape(dir);
  if (release_mode_) url += "&pargzip=0";
  RT_ASSIGN_OR_RETURN(auto resp, Do(rt::http::NewRequest(ctx, "GET", url)));
  // On a refusal the body is closed here, since no reader is handed out. On success the response
  // moves into the returned reader, and closing it is up to the caller.
  if (resp->status_code != 200) {
    std::string body = ReadAtMost(*resp->body, 4096);
    resp->body->Close().IgnoreError();
    return rt::Errorf("%s; body: %s", resp->status, body);
  }
  return std::unique_ptr<rt::ReadCloser>(std::make_unique<ResponseBody>(std::move(resp)));
}

// Runs cmd and returns the command's own outcome first and a failure of the exchange second; when
// the second is an error, the first is OK and says nothing about the command. Once the response
// head is in, a spawned task copies the output while this call waits for its result or for the
// peer's death.
std::pair<absl::Status, absl::Status> Client::Exec(const rt::Context& ctx, const std::string& cmd,
                                                   const ExecOpts& opts) {
  Values form;
  form.Set("cmd", cmd);
  form.Set("mode", opts.SystemLevel ? "sys" : "");
  form.Set("dir", opts.Dir);
  for (const auto& a : opts.Args) form.Add("cmdArg", a);
  for (const auto& e : opts.ExtraEnv) form.Add("env", e);
  // An unset Path sends no path entry. A set but empty one would look the same in the form, so it
  // is sent as the marker "$EMPTY".
  if (opts.Path) {
    if (opts.Path->empty()) {
      form.Add("path", "$EMPTY");
    } else {
      for (const auto& p : *opts.Path) form.Add("path", p);
    }
  }
  form.Set("debug", opts.Debug ? "true" : "false");

  // Cancelled on every way out: ends the copier's read when Exec stops
  // waiting for it.
  auto [ectx, ecancel] = rt::WithCancel(ctx);
  struct CancelOnExit {
    rt::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{ecancel};

  auto r = DoHeaderTimeout(FormRequest(ectx, "POST", URL() + "/exec", form), timing_.exec_head);
  if (!r.ok()) {
    // Silence until the limit marks the client broken. Other failures at this point, such as a
    // deadline of ctx that has already passed, are returned as they are and do not mark it here.
    if (IsHeaderTimeout(r.status())) {
      MarkBroken();
      return {absl::OkStatus(), rt::Errorf("taskling: timeout waiting for exec header response")};
    }
    return {absl::OkStatus(), r.status()};
  }
  // Shared with the copier, which may still be reading the body after the peer's death has made
  // Exec return.
  std::shared_ptr<rt::http::Response> resp(std::move(*r));
  if (resp->status_code != 200) {
    std::string body = ReadAtMost(*resp->body, 4096);
    resp->body->Close().IgnoreError();
    return {absl::OkStatus(), rt::Errorf("taskling: HTTP status %s: %s", resp->status, body)};
  }
  if (opts.OnStartExec) opts.OnStartExec();

  auto out = std::make_shared<GuardedWriter>(opts.Output);
  // Room for one result lets the copier send and finish even when nobody waits any more, and lets
  // the failed spawn below post its result from this same task.
  auto ch = std::make_shared<rt::Chan<Errs>>(1);
  absl::Status started = rt::Spawn([resp, out, ch] {
    Errs e;
    auto n = rt::Copy(*out, *resp->body);
    if (!n.ok()) {
      e.exec = rt::Errorf("error copying response: %s", n.status().message());
    } else {
      // Trailers follow the body, so the state can be read only after the copy has reached the
      // end. Text other than "ok", such as "exit status 1", is the command's own failure; no text
      // leaves its outcome unknown and counts as an exec error.
      std::string state = resp->trailer.Get("Process-State");
      if (state.empty()) {
        e.exec = rt::Errorf("missing Process-State trailer from HTTP response; taskling built with old (<= 1.4) Zu?");
      } else if (state != "ok") {
        e.remote = absl::UnknownError(state);
      }
    }
    resp->body->Close().IgnoreError();
    ch->Send(std::move(e)).IgnoreError();
  });
  if (!started.ok()) {
    resp->body->Close().IgnoreError();
    ch->Send(Errs{absl::OkStatus(), rt::Prefix("error copying response", started)}).IgnoreError();
  }

  std::optional<Errs> got;
  rt::Select().Recv(*ch, [&](std::optional<Errs> v) { got = std::move(v); }).On(peer_dead_, [] {}).Wait();
  out->Detach();
  // No result means that the peer's death ended the wait.
  if (!got) return {absl::OkStatus(), DeadErr()};
  if (!got->exec.ok()) {
    // A deadline that passes while output streams shows up as a failed copy; asking ctx tells it
    // from a lost connection. Both mark the client broken, except a deadline whose caller set
    // KeepClientOnTimeout.
    const bool timedOut = rt::IsDeadlineExceeded(ctx.Err());
    if (!timedOut || !opts.KeepClientOnTimeout) MarkBroken();
    if (timedOut) got->exec = ErrTimeout();
  }
  return {got->remote, got->exec};
}

absl::Status Client::RemoveAll(const rt::Context& ctx, const std::vector<std::string>& paths) {
  if (paths.empty()) return absl::OkStatus();
  Values form;
  for (const auto& p : paths) form.Add("path", p);
  return DoOK(FormRequest(ctx, "POST", URL() + "/removeall", form));
}

absl::StatusOr<std::string> Client::WorkDir(const rt::Context& ctx) {
  RT_ASSIGN_OR_RETURN(auto resp, DoHeaderTimeout(rt::http::NewRequest(ctx, "GET", URL() + "/workdir"),
                                                 timing_.status_head));
  if (resp->status_code != 200) {
    resp->body->Close().IgnoreError();
    return rt::Errorf("%s", resp->status);
  }
  return resp->ReadBody();
}

absl::Status Client::ListDir(const rt::Context& ctx, const std::string& dir, const ListDirOpts& opts,
                             const std::function<void(const DirEntry&)>& fn) {
  Values form;
  form.Set("dir", dir);
  form.Set("recursive", opts.Recursive ? "true" : "false");
  for (const auto& s : opts.Skip) form.Add("skip", s);
  form.Set("digest", opts.Digest ? "true" : "false");
  RT_ASSIGN_OR_RETURN(auto resp, Do(rt::http::NewRequest(ctx, "GET", URL() + "/ls?" + form.Encode())));
  // Closes the body on every return below, a failed ReadLine included. It is declared after resp
  // and so runs while the body still exists.
  struct CloseOnExit {
    rt::ReadCloser* b;
    ~CloseOnExit() { b->Close().IgnoreError(); }
  } close_on_exit{resp->body.get()};
  if (resp->status_code != 200) {
    std::string body = ReadAtMost(*resp->body, 1024);
    return rt::Errorf("%s: %s", resp->status, body);
  }
  // A longer line ends the listing with an error; entries already passed to fn stand.
  constexpr size_t kMaxLine = 64 << 10;
  rt::BufReader br(*resp->body, kMaxLine + 1);
  for (;;) {
    bool eof = false;
    RT_ASSIGN_OR_RETURN(std::string line, br.ReadLine(&eof, kMaxLine));
    // An end right after a newline leaves an empty line, which is no entry. A last line without a
    // newline still goes to fn before the loop ends.
    if (eof && line.empty()) return absl::OkStatus();
    fn(DirEntry(std::move(line)));
    if (eof) return absl::OkStatus();
  }
}

absl::StatusOr<rt::net::ConnPtr> Client::ProxyTCP(int port) {
  if (remote_taskling_.empty()) return rt::Errorf("ProxyTCP currently only supports lorrin-created tasklings");
  // Uses the background context, so the tunnel has no deadline from here. On a 101 the connection
  // leaves the response and goes to the caller.
  Request req = rt::http::NewRequest(rt::Background(), "POST", URL() + "/tcpproxy");
  req.header.Set("X-Target-Port", std::to_string(port));
  RT_ASSIGN_OR_RETURN(auto resp, Do(std::move(req)));
  if (resp->status_code != 101) {
    std::string body = ReadAtMost(*resp->body, 4096);
    resp->body->Close().IgnoreError();
    return rt::Errorf("wanted 101 Switching Protocols; unexpected response: %s, %s", resp->status,
                      rt::Quote(body));
  }
  auto taken = resp->TakeConn();
  if (!taken.ok() || taken->conn == nullptr) {
    resp->body->Close().IgnoreError();
    return rt::Errorf("tcpproxy response was not a Writer");
  }
  return taken->conn;
}

}  // namespace taskling
