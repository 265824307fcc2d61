#include "platform/smtpd/smtpd.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/status.h"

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

Server::Server(Backend& backend, ServerOptions opts) : backend_(backend), opts_(std::move(opts)) {}

Server::~Server() {
  Close();
  tasks_.Wait();
}

void Server::Close() {
  std::vector<std::shared_ptr<rt::net::Listener>> ls;
  std::vector<rt::net::ConnPtr> cs;
  {
    absl::MutexLock l(&mu_);
    closed_ = true;
    ls = listeners_;
    for (auto& w : conns_) {
      if (auto c = w.lock()) cs.push_back(c);
    }
  }
  for (auto& l : ls) l->Close().IgnoreError();
  for (auto& c : cs) c->Close().IgnoreError();
}

absl::Status Server::ListenAndServe(const std::string& addr) {
  auto l = rt::net::Listen("tcp", addr);
  if (!l.ok()) return l.status();
  return Serve(std::shared_ptr<rt::net::Listener>(std::move(*l)));
}

absl::Status Server::Serve(std::shared_ptr<rt::net::Listener> l) {
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return absl::CancelledError("smtpd: server closed");
    listeners_.push_back(l);
  }
  for (;;) {
    {
      absl::MutexLock lock(&mu_);
      auto room = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closed_ || open_ < opts_.max_connections; };
      mu_.Await(absl::Condition(&room));
      if (closed_) return absl::CancelledError("smtpd: server closed");
    }
    absl::StatusOr<rt::net::ConnPtr> c = l->Accept();
    if (!c.ok()) {
      absl::MutexLock lock(&mu_);
      if (closed_) return absl::CancelledError("smtpd: server closed");
      return c.status();
    }
    {
      absl::MutexLock lock(&mu_);
      if (closed_) {
        (*c)->Close().IgnoreError();
        return absl::CancelledError("smtpd: server closed");
      }
      open_++;
      std::erase_if(conns_, [](const std::weak_ptr<rt::net::Conn>& w) { return w.expired(); });
      conns_.push_back(*c);
    }
    rt::net::ConnPtr conn = *c;
    if (absl::Status s = tasks_.Spawn([this, conn] { ServeConn(conn); }); !s.ok()) {
      rt::log::Printf("smtpd: %s", s.message());
      conn->Close().IgnoreError();
      absl::MutexLock lock(&mu_);
      open_--;
    }
  }
}

void Server::ServeConn(rt::net::ConnPtr c) {
  ConnInfo info;
  info.remote_addr = c->RemoteAddr();
  rt::BufReader in(*c);
  auto reply = [&](const std::string& line) { return c->Write(line + "\r\n").ok(); };
  auto readLine = [&](std::string* line) {
    c->SetReadDeadline(absl::Now() + opts_.read_timeout).IgnoreError();
    bool eof = false;
    absl::StatusOr<std::string> l = in.ReadLine(&eof, opts_.max_line);
    if (!l.ok()) {
      if (absl::IsResourceExhausted(l.status())) reply("500 5.5.0 Error: line too long");
      return false;
    }
    if (eof && (l->empty() || l->back() != '\n')) return false;
    *line = std::move(*l);
    return true;
  };

  [&] {
    if (absl::Status s = backend_.OnNewConnection(info); !s.ok()) {
      reply(ReplyOf(s, 554));
      return;
    }
    if (!reply("220 " + opts_.hostname + " ESMTP")) return;
    std::unique_ptr<Envelope> env;
    std::string line;
    while (readLine(&line)) {
      absl::string_view cmd = absl::StripTrailingAsciiWhitespace(line);
      absl::string_view verb = cmd.substr(0, cmd.find(' '));
      absl::string_view arg = verb.size() < cmd.size() ? absl::StripLeadingAsciiWhitespace(cmd.substr(verb.size())) : "";
      std::string v = absl::AsciiStrToUpper(verb);
      bool ok = true;
      if (v == "HELO" || v == "EHLO") {
        info.helo = std::string(arg);
        env.reset();
        ok = v == "HELO" ? reply("250 " + opts_.hostname)
                         : reply("250-" + opts_.hostname + "\r\n250-8BITMIME\r\n250 ENHANCEDSTATUSCODES");
      } else if (v == "MAIL") {
        std::string from;
        if (env != nullptr) {
          ok = reply("503 5.5.1 Error: nested MAIL command");
        } else if (!PathArg(arg, "FROM:", &from)) {
          ok = reply("501 5.5.4 Syntax: MAIL FROM:<address>");
        } else if (absl::StatusOr<std::unique_ptr<Envelope>> e = backend_.OnNewMail(info, from); !e.ok()) {
          ok = reply(ReplyOf(e.status(), 554));
        } else {
          env = std::move(*e);
          ok = reply("250 2.1.0 Ok");
        }
      } else if (v == "RCPT") {
        std::string to;
        if (env == nullptr) {
          ok = reply("503 5.5.1 Error: need MAIL command");
        } else if (!PathArg(arg, "TO:", &to)) {
          ok = reply("501 5.5.4 Syntax: RCPT TO:<address>");
        } else if (absl::Status s = env->AddRecipient(to); !s.ok()) {
          ok = reply(ReplyOf(s, 550));
        } else {
          ok = reply("250 2.1.5 Ok");
        }
      } else if (v == "DATA") {
        if (env == nullptr) {
          ok = reply("503 5.5.1 Error: need MAIL command");
        } else if (absl::Status s = env->BeginData(); !s.ok()) {
          ok = reply(ReplyOf(s, 554));
        } else if (!reply("354 End data with <CR><LF>.<CR><LF>")) {
          return;
        } else {
          bool ended = false;
          while (readLine(&line)) {
            if (line == ".\r\n" || line == ".\n") {
              ended = true;
              break;
            }
            absl::string_view l = line;
            if (absl::StartsWith(l, ".")) l.remove_prefix(1);
            env->Write(std::string_view(l.data(), l.size())).IgnoreError();
          }
          if (!ended) return;
          absl::Status s = env->Close();
          env.reset();
          ok = s.ok() ? reply("250 2.0.0 Ok: queued") : reply(ReplyOf(s, 554));
        }
      } else if (v == "RSET") {
        env.reset();
        ok = reply("250 2.0.0 Ok");
      } else if (v == "NOOP") {
        ok = reply("250 2.0.0 Ok");
      } else if (v == "QUIT") {
        reply("221 2.0.0 Bye");
        return;
      } else {
        ok = reply("502 5.5.2 Error: command not recognized");
      }
      if (!ok) return;
    }
  }();
  c->Close().IgnoreError();
  absl::MutexLock lock(&mu_);
  open_--;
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
    if (reply.empty() || reply[0] != want) return absl::UnavailableError("smtp: " + step + ": " + reply);
    return absl::OkStatus();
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

}  // namespace platform::smtpd
