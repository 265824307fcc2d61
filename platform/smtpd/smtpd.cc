#include "platform/smtpd/smtpd.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace platform::smtpd {

namespace {

constexpr char kReplyPayload[] = "zu.example/smtpd-reply";

// The reply line of a backend's error, or the step's generic refusal.
std::string ReplyOf(const absl::Status& s, int generic) {
  if (s.GetPayload(kReplyPayload).has_value()) return std::string(s.message());
  return absl::StrCat(generic, " 5.0.0 Error: ", s.message());
}

// The address of "FROM:<a@b> SIZE=10" after its keyword; false when the
// argument does not start with the keyword.
bool PathArg(absl::string_view arg, absl::string_view keyword, std::string* addr) {
  if (arg.size() < keyword.size() || !absl::EqualsIgnoreCase(arg.substr(0, keyword.size()), keyword)) return false;
  arg = absl::StripLeadingAsciiWhitespace(arg.substr(keyword.size()));
  if (absl::StartsWith(arg, "<")) {
    size_t end = arg.find('>');
    if (end == absl::string_view::npos) return false;
    *addr = std::string(arg.substr(1, end - 1));
    return true;
  }
  size_t sp = arg.find(' ');
  *addr = std::string(arg.substr(0, sp));
  return !addr->empty();
}

}  // namespace

absl::Status ReplyError(std::string reply) {
  absl::Status s = absl::FailedPreconditionError(reply);
  s.SetPayload(kReplyPayload, absl::Cord("1"));
  return s;
}

// One SMTP session: its lines are handled as they come, on whichever task
// the bytes came to; between them it waits parked (or, on a connection
// that cannot park, on a task of its own).
class Server::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server* srv, rt::net::ConnPtr c) : srv_(srv), c_(std::move(c)), host_(srv->opts_.hostname) {
    info_.remote_addr = c_->RemoteAddr();
    std::string port;
    if (!rt::net::SplitHostPort(info_.remote_addr, &peer_, &port).ok()) peer_ = info_.remote_addr;
  }
  const std::string& peer() const { return peer_; }
  void Evict() { c_->Close().IgnoreError(); }

  // On a pooled task: admits, greets, then serves.
  void Begin() {
    if (!srv_->Admit(shared_from_this())) {
      Reply(absl::StrCat("421 4.7.0 ", host_, " Error: too many connections, try again later"));
      c_->Close().IgnoreError();
      return;
    }
    rt::net::WillWait();  // the backend may take its time
    if (absl::Status st = srv_->backend_.OnNewConnection(info_); !st.ok()) {
      Reply(ReplyOf(st, 554));
      return End();
    }
    if (!Reply("220 " + host_ + " ESMTP")) return End();
    ArmIdle();
    Serve(/*woke=*/false);
  }

  // Guarded by the server's mu_: when the last line came (or the
  // greeting went), and whether a line is being handled now.
  absl::Time last_line = absl::Now();
  bool busy = false;

 private:
  // Handles what is buffered, then reads (when a read would not wait) or
  // parks, until the session ends.
  void Serve(bool woke) {
    for (;;) {
      if (!Feed()) return End();
      if (!woke && can_park_) {
        std::shared_ptr<Session> self = shared_from_this();
        if (c_->NotifyReadable([self] { self->Serve(/*woke=*/true); })) return;
        can_park_ = false;
        absl::Status st = srv_->tasks_.Spawn([self] { self->Serve(false); });
        if (st.ok()) return;
        rt::log::Printf("smtpd: %s", st.message());
        return End();
      }
      woke = false;
      char b[16 << 10];
      absl::StatusOr<size_t> n = c_->Read(b, sizeof b);
      if (!n.ok() && absl::IsDeadlineExceeded(n.status())) {
        Reply(absl::StrCat("421 4.4.2 ", host_, " Error: timeout exceeded"));
        return End();
      }
      if (!n.ok() || *n == 0) return End();
      buf_.append(b, *n);
    }
  }

  // Handles the complete lines buffered; false when the session ends.
  bool Feed() {
    size_t start = 0;
    bool more = true;
    const bool lines = buf_.find('\n') != std::string::npos;
    if (lines) {
      SetBusy(true);
      ArmIdle();  // the wait for the next line starts after these
    }
    for (;;) {
      size_t nl = buf_.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl + 1 - start > srv_->opts_.max_line) break;
      std::string line = buf_.substr(start, nl + 1 - start);
      start = nl + 1;
      more = Line(line);
      if (!more) break;
    }
    if (lines) SetBusy(false);
    buf_.erase(0, start);
    if (more && buf_.size() > srv_->opts_.max_line) {
      Reply("500 5.5.0 Error: line too long");
      return false;
    }
    return more;
  }

  // One line: a command, or a line of the message under DATA.
  bool Line(const std::string& line) {
    if (in_data_) {
      if (line == ".\r\n" || line == ".\n") {
        in_data_ = false;
        rt::net::WillWait();
        absl::Status st = env_->Close();
        env_.reset();
        return st.ok() ? Reply("250 2.0.0 Ok: queued") : Reply(ReplyOf(st, 554));
      }
      absl::string_view l = line;
      if (absl::StartsWith(l, ".")) l.remove_prefix(1);
      env_->Write(std::string_view(l.data(), l.size())).IgnoreError();
      return true;
    }
    absl::string_view cmd = absl::StripTrailingAsciiWhitespace(line);
    absl::string_view verb = cmd.substr(0, cmd.find(' '));
    absl::string_view arg = verb.size() < cmd.size() ? absl::StripLeadingAsciiWhitespace(cmd.substr(verb.size())) : "";
    std::string v = absl::AsciiStrToUpper(verb);
    const std::string& host = host_;
    if (v == "HELO" || v == "EHLO") {
      info_.helo = std::string(arg);
      env_.reset();
      return v == "HELO" ? Reply("250 " + host) : Reply("250-" + host + "\r\n250-8BITMIME\r\n250 ENHANCEDSTATUSCODES");
    }
    if (v == "MAIL") {
      std::string from;
      if (env_ != nullptr) return Reply("503 5.5.1 Error: nested MAIL command");
      if (!PathArg(arg, "FROM:", &from)) return Reply("501 5.5.4 Syntax: MAIL FROM:<address>");
      rt::net::WillWait();
      absl::StatusOr<std::unique_ptr<Envelope>> e = srv_->backend_.OnNewMail(info_, from);
      if (!e.ok()) return Reply(ReplyOf(e.status(), 554));
      env_ = std::move(*e);
      return Reply("250 2.1.0 Ok");
    }
    if (v == "RCPT") {
      std::string to;
      if (env_ == nullptr) return Reply("503 5.5.1 Error: need MAIL command");
      if (!PathArg(arg, "TO:", &to)) return Reply("501 5.5.4 Syntax: RCPT TO:<address>");
      if (absl::Status st = env_->AddRecipient(to); !st.ok()) return Reply(ReplyOf(st, 550));
      return Reply("250 2.1.5 Ok");
    }
    if (v == "DATA") {
      if (env_ == nullptr) return Reply("503 5.5.1 Error: need MAIL command");
      if (absl::Status st = env_->BeginData(); !st.ok()) return Reply(ReplyOf(st, 554));
      in_data_ = true;
      return Reply("354 End data with <CR><LF>.<CR><LF>");
    }
    if (v == "RSET") {
      env_.reset();
      return Reply("250 2.0.0 Ok");
    }
    if (v == "NOOP") return Reply("250 2.0.0 Ok");
    if (v == "QUIT") {
      Reply("221 2.0.0 Bye");
      return false;
    }
    return Reply("502 5.5.2 Error: command not recognized");
  }

  bool Reply(const std::string& line) {
    c_->SetWriteDeadline(absl::Now() + kWriteLimit).IgnoreError();
    return c_->Write(line + "\r\n").ok();
  }

  void SetBusy(bool b) {
    absl::MutexLock l(&srv_->mu_);
    busy = b;
    if (!b) last_line = absl::Now();
  }

  // The wait for the next line ends idle_timeout from now, on the clock:
  // the read deadline then passes at once, parked or not.
  void ArmIdle() {
    rt::Clock& clock = srv_->clock_;
    if (timer_ != 0) clock.Unschedule(timer_);
    std::weak_ptr<Session> weak = weak_from_this();
    timer_ = clock.ScheduleAt(clock.Now() + srv_->opts_.idle_timeout, [weak] {
      if (auto self = weak.lock()) self->c_->SetReadDeadline(absl::InfinitePast()).IgnoreError();
    });
  }

  void End() {
    if (timer_ != 0) srv_->clock_.Unschedule(timer_);
    timer_ = 0;
    env_.reset();  // a cut DATA delivers nothing
    c_->Close().IgnoreError();
    srv_->Ended(this);  // the last use of the server
  }

  // A reply that cannot be written in this long ends the session.
  static constexpr absl::Duration kWriteLimit = absl::Seconds(30);

  Server* const srv_;
  const rt::net::ConnPtr c_;
  const std::string host_;  // named in replies
  ConnInfo info_;
  std::string peer_;
  // Used by the task that runs the session (one at a time).
  std::string buf_;
  bool in_data_ = false;
  bool can_park_ = true;
  std::unique_ptr<Envelope> env_;
  uint64_t timer_ = 0;
};

Server::Server(Backend& backend, ServerOptions opts)
    : backend_(backend), opts_(std::move(opts)), clock_(opts_.clock != nullptr ? *opts_.clock : rt::RealClock()) {}

Server::~Server() {
  Close();
  {
    absl::MutexLock l(&mu_);
    auto done = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return open_ == 0 && starting_ == 0; };
    mu_.Await(absl::Condition(&done));
  }
  tasks_.Wait();
}

void Server::Close() {
  std::vector<std::shared_ptr<rt::net::Listener>> ls;
  std::vector<std::shared_ptr<Session>> ss;
  {
    absl::MutexLock l(&mu_);
    closed_ = true;
    ls = listeners_;
    for (auto& [p, w] : sessions_) {
      if (auto s = w.lock()) ss.push_back(s);
    }
  }
  for (auto& l : ls) l->Close().IgnoreError();
  for (auto& s : ss) s->Evict();
}

absl::Status Server::ListenAndServe(const std::string& addr) {
  auto l = rt::net::Listen("tcp", addr);
  if (!l.ok()) return l.status();
  return Serve(std::shared_ptr<rt::net::Listener>(std::move(*l)));
}

// Accepts at the kernel's pace: a session is admitted, greeted and served
// on a pooled task.
absl::Status Server::Serve(std::shared_ptr<rt::net::Listener> l) {
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return absl::CancelledError("smtpd: server closed");
    listeners_.push_back(l);
  }
  for (;;) {
    absl::StatusOr<rt::net::ConnPtr> c = l->Accept();
    if (!c.ok()) {
      absl::MutexLock lock(&mu_);
      if (closed_) return absl::CancelledError("smtpd: server closed");
      return c.status();
    }
    auto s = std::make_shared<Session>(this, *c);
    {
      absl::MutexLock lock(&mu_);
      ++starting_;
    }
    if (absl::Status st = rt::TaskPool::Shared().Run([s] { s->Begin(); }); !st.ok()) {
      rt::log::Printf("smtpd: %s", st.message());
      (*c)->Close().IgnoreError();
      absl::MutexLock lock(&mu_);
      --starting_;
    }
  }
}

bool Server::Admit(const std::shared_ptr<Session>& s) {
  std::shared_ptr<Session> victim;
  {
    absl::MutexLock l(&mu_);
    --starting_;  // (a refused session uses the server no more)
    if (closed_) return false;
    // The idle session longest without a line: of this peer past its cap,
    // of any past the total.
    int& mine = per_peer_[s->peer()];
    bool peer_full = mine >= opts_.max_per_peer;
    if (peer_full || open_ >= opts_.max_connections) {
      absl::Time oldest = absl::InfiniteFuture();
      for (auto& [p, w] : sessions_) {
        if (p->busy || (peer_full && p->peer() != s->peer()) || p->last_line >= oldest) continue;
        if (auto v = w.lock()) {
          victim = v;
          oldest = p->last_line;
        }
      }
      if (victim == nullptr) {
        if (mine == 0) per_peer_.erase(s->peer());
        return false;
      }
    }
    ++mine;
    ++open_;
    sessions_[s.get()] = s;
  }
  if (victim != nullptr) victim->Evict();  // it ends on its own task
  return true;
}

void Server::Ended(Session* s) {
  absl::MutexLock l(&mu_);
  if (sessions_.erase(s) == 0) return;
  if (--per_peer_[s->peer()] == 0) per_peer_.erase(s->peer());
  --open_;
}

absl::Status SendMail(const rt::Context& ctx, const std::string& addr, const std::string& from,
                      const std::string& rcpt, std::string_view message, absl::Duration timeout) {
  auto [dctx, cancel] = rt::WithTimeout(ctx, timeout);
  absl::StatusOr<rt::net::ConnPtr> c = rt::net::Dial(dctx, "tcp", addr);
  cancel();
  if (!c.ok()) return rt::Prefix("smtp: dial " + addr, c.status());
  rt::net::Conn& conn = **c;
  conn.SetDeadline(absl::Now() + timeout).IgnoreError();
  rt::BufReader in(conn);
  // Reads a reply (its continuation lines too); ok when its code starts
  // with want.
  auto expect = [&](const std::string& step, char want) -> absl::Status {
    std::string reply;
    for (;;) {
      bool eof = false;
      absl::StatusOr<std::string> l = in.ReadLine(&eof, 4096);
      if (!l.ok()) return rt::Prefix("smtp: " + step, l.status());
      if (l->empty()) return absl::UnavailableError("smtp: " + step + ": connection closed");
      reply = std::string(absl::StripTrailingAsciiWhitespace(*l));
      if (reply.size() < 4 || reply[3] != '-') break;
    }
    if (!reply.empty() && reply[0] == want) return absl::OkStatus();
    if (!reply.empty() && reply[0] == '5') return absl::FailedPreconditionError("smtp: " + step + ": " + reply);
    return absl::UnavailableError("smtp: " + step + ": " + reply);
  };
  auto say = [&](const std::string& step, const std::string& line, char want) -> absl::Status {
    if (absl::Status s = conn.Write(line + "\r\n"); !s.ok()) return rt::Prefix("smtp: " + step, s);
    return expect(step, want);
  };
  absl::Status s = expect("greeting", '2');
  if (s.ok()) s = say("HELO", "HELO localhost", '2');
  if (s.ok()) s = say("MAIL FROM", "MAIL FROM:<" + from + ">", '2');
  if (s.ok()) s = say("RCPT TO", "RCPT TO:<" + rcpt + ">", '2');
  if (s.ok()) s = say("DATA", "DATA", '3');
  if (s.ok()) {
    std::string data;
    absl::string_view rest(message.data(), message.size());
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      absl::string_view line = rest.substr(0, nl == absl::string_view::npos ? rest.size() : nl + 1);
      rest.remove_prefix(line.size());
      if (absl::StartsWith(line, ".")) data += ".";
      absl::StrAppend(&data, line);
    }
    if (!absl::EndsWith(data, "\r\n")) data += "\r\n";
    s = say("end of DATA", data + ".", '2');
  }
  if (s.ok()) s = say("QUIT", "QUIT", '2');
  conn.Close().IgnoreError();
  return s;
}

absl::Status SendMailRetried(const rt::Context& ctx, rt::Backoff& retry, int tries, const std::string& addr,
                             const std::string& from, const std::string& rcpt, std::string_view message,
                             absl::Duration timeout) {
  absl::Status s;
  for (int i = 1;; ++i) {
    s = SendMail(ctx, addr, from, rcpt, message, timeout);
    if (s.ok() || absl::IsFailedPrecondition(s) || i >= tries) return s;
    if (!retry.Wait(ctx).ok()) return s;
  }
}

}  // namespace platform::smtpd
