/*
 * Runs a real Server on a loopback port and checks both what clients read back over TCP and what
 * reaches the backend. Served accepts on a task of its own, while Client and the fixture's Talk
 * play the sending side. RecordingBackend chooses its answer by the recipient's prefix and keeps a
 * mail only when its envelope is closed, so a test reads the reply to the final "." before it
 * looks at Mails(). The session tests start a Served with their own options, and those that
 * concern long waits step a fake clock instead of sleeping.
 */
#include "platform/smtpd/smtpd.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_threads.h"

namespace platform::smtpd {
namespace {

// What one envelope collected. The lines keep their CRLF, and the server has already undone the
// dot-stuffing.
struct Mail {
  std::string from;
  std::vector<std::string> rcpts, lines;
};

// Accepts recipients "bot@..." once, refuses "dup@..." with an exact reply,
// and keeps each finished mail.
class RecordingBackend : public Backend {
 public:
  // Holds a plain pointer to the backend, which must outlive every envelope. m_ needs no lock
  // because one connection's task uses an envelope; whatever the test's thread also reads goes
  // through b_->mu.
  class Env : public Envelope {
   public:
    Env(RecordingBackend* b, std::string from) : b_(b) { m_.from = std::move(from); }
    absl::Status AddRecipient(const std::string& rcpt) override {
      if (absl::StartsWith(rcpt, "slow@")) {
        {
          // The lock ends with this block, before the wait on gate. Held across the wait, it would
          // keep a second slow session from being counted and AwaitHeld from ever seeing 2.
          absl::MutexLock l(&b_->mu);
          ++b_->held;
        }
        b_->gate.Wait();
        return absl::OkStatus();
      }
      if (absl::StartsWith(rcpt, "dup@")) return ReplyError("554 5.5.1 Error: dup recipients");
      // A plain error, unlike the ReplyError above, leaves the wording to the server: the client
      // reads "550 5.0.0 Error: bogus recipient".
      if (!absl::StartsWith(rcpt, "bot@")) return absl::InvalidArgumentError("bogus recipient");
      m_.rcpts.push_back(rcpt);
      return absl::OkStatus();
    }
    absl::Status BeginData() override {
      // Refused recipients were never added, so a transaction whose every RCPT TO failed is turned
      // away here too.
      if (m_.rcpts.empty()) return ReplyError("554 5.5.1 Error: no valid recipients");
      return absl::OkStatus();
    }
    absl::Status Write(std::string_view line) override {
      m_.lines.emplace_back(line);
      return absl::OkStatus();
    }
    absl::Status Close() override {
      // Runs on the connection's task while the test's thread may be in Mails(). An envelope
      // destroyed without Close leaves nothing in mails.
      absl::MutexLock l(&b_->mu);
      b_->mails.push_back(m_);
      return absl::OkStatus();
    }

   private:
    RecordingBackend* b_;
    Mail m_;
  };
  absl::Status OnNewConnection(const ConnInfo& c) override {
    EXPECT_TRUE(absl::StartsWith(c.remote_addr, "127.0.0.1:")) << c.remote_addr;
    return absl::OkStatus();
  }
  absl::StatusOr<std::unique_ptr<Envelope>> OnNewMail(const ConnInfo&, const std::string& from) override {
    return std::unique_ptr<Envelope>(std::make_unique<Env>(this, from));
  }
  // Returns a copy, so callers can examine it without holding mu.
  std::vector<Mail> Mails() {
    absl::MutexLock l(&mu);
    return mails;
  }

  // Waits until n sessions are held in RCPT TO:<slow@...>.
  bool AwaitHeld(int n) {
    absl::MutexLock l(&mu);
    // absl::Condition keeps a pointer to this lambda, so it has to be a named local that lives
    // through the wait. On a time-out the result is false.
    auto enough = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return held >= n; };
    return mu.AwaitWithTimeout(absl::Condition(&enough), absl::Seconds(10));
  }

  absl::Mutex mu;
  std::vector<Mail> mails ABSL_GUARDED_BY(mu);
  int held ABSL_GUARDED_BY(mu) = 0;
  rt::Event gate;  // lets held sessions go on
};

// A server with the given options on a loopback port.
struct Served {
  Server srv;
  rt::TaskGroup serving;
  std::string addr;
  Served(Backend& b, ServerOptions o) : srv(b, std::move(o)) {
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    // Read before the listener is moved into the task. The socket is already listening, so a
    // client may dial before Serve runs and simply waits in the kernel's backlog.
    addr = (*l)->Addr();
    EXPECT_TRUE(serving.Spawn([this, lp = std::shared_ptr<rt::net::Listener>(std::move(*l))] {
      srv.Serve(lp).IgnoreError();
    }).ok());
  }
  ~Served() {
    // Close is what makes Serve return; waiting for the task first would block forever.
    srv.Close();
    serving.Wait();
  }
};

// A client's connection, line by line.
struct Client {
  rt::net::ConnPtr c;
  // Reads through *c, so it is declared after c and destroyed before it.
  std::unique_ptr<rt::BufReader> in;
  explicit Client(const std::string& addr) {
    auto d = rt::net::Dial(rt::Background(), "tcp", addr);
    EXPECT_TRUE(d.ok());
    c = *d;
    // Real time, even where the server runs on a fake clock. A reply that never comes fails the
    // read, and Line then gives "" instead of hanging the test.
    c->SetReadDeadline(absl::Now() + absl::Seconds(20)).IgnoreError();
    in = std::make_unique<rt::BufReader>(*c);
  }
  // The next line ("" at the end of the connection).
  std::string Line() {
    bool eof = false;
    return in->ReadLine(&eof).value_or("");
  }
  // Reads a single line, so it suits commands with one-line replies; the rest of a multi-line
  // reply would be taken for the answer to the next command.
  std::string Say(const std::string& line) {
    EXPECT_TRUE(c->Write(line + "\r\n").ok());
    return Line();
  }
};

class SMTPDTest : public ::testing::Test {
 protected:
  // Sends each line (CRLF added) and reads one reply after each; the
  // greeting comes first.
  std::vector<std::string> Talk(const std::vector<std::string>& lines) {
    auto c = rt::net::Dial(rt::Background(), "tcp", addr_);
    EXPECT_TRUE(c.ok());
    rt::BufReader in(**c);
    std::vector<std::string> replies;
    auto read = [&] {
      std::string reply;
      for (;;) {
        bool eof = false;
        auto l = in.ReadLine(&eof);
        if (!l.ok() || l->empty()) break;
        reply += *l;
        // A dash after the code means more lines follow: "250-relay.zu.example" goes on, "250 ..."
        // ends the reply.
        if (l->size() < 4 || (*l)[3] != '-') break;
      }
      replies.push_back(reply);
    };
    read();
    // The 354 reply stays last in replies until "." is answered, so it also marks being inside a
    // message. After a refused DATA every line is again followed by a read.
    for (const std::string& l : lines) {
      EXPECT_TRUE((*c)->Write(l + "\r\n").ok());
      // Message lines get no reply of their own.
      if (!replies.empty() && absl::StartsWith(replies.back(), "354") && l != ".") continue;
      read();
    }
    return replies;
  }

  // Declared before served_, so it is destroyed after the server that refers to it.
  RecordingBackend backend_;
  Served served_{backend_, {.hostname = "relay.zu.example"}};
  const std::string& addr_ = served_.addr;
};

TEST_F(SMTPDTest, Dialogue) {
  // The first DATA comes before any recipient and is refused, yet the transaction stays open: the
  // RCPT TO lines after it need no new MAIL FROM. Thirteen lines less three message lines, plus
  // the greeting, make the 11 replies.
  std::vector<std::string> r = Talk({"EHLO client.zu.example", "MAIL FROM:<a@b.example> SIZE=100", "DATA",
                                     "RCPT TO:<x@zu.example>", "RCPT TO:<bot@zu.example>", "RCPT TO:<dup@zu.example>",
                                     "DATA", "Subject: hi", "", "..dotted", ".", "VRFY x", "QUIT"});
  ASSERT_EQ(r.size(), 11u);  // the greeting, and no reply to message lines
  EXPECT_EQ(r[0], "220 relay.zu.example ESMTP\r\n");
  EXPECT_TRUE(absl::StartsWith(r[1], "250-relay.zu.example\r\n")) << r[1];
  EXPECT_EQ(r[2], "250 2.1.0 Ok\r\n");
  EXPECT_EQ(r[3], "554 5.5.1 Error: no valid recipients\r\n");
  EXPECT_EQ(r[4], "550 5.0.0 Error: bogus recipient\r\n");
  EXPECT_EQ(r[5], "250 2.1.5 Ok\r\n");
  EXPECT_EQ(r[6], "554 5.5.1 Error: dup recipients\r\n");
  EXPECT_TRUE(absl::StartsWith(r[7], "354 ")) << r[7];
  EXPECT_EQ(r[8], "250 2.0.0 Ok: queued\r\n");
  EXPECT_TRUE(absl::StartsWith(r[9], "502 ")) << r[9];
  EXPECT_TRUE(absl::StartsWith(r[10], "221 ")) << r[10];
  std::vector<Mail> m = backend_.Mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].from, "a@b.example");
  EXPECT_EQ(m[0].rcpts, std::vector<std::string>{"bot@zu.example"});
  EXPECT_EQ(m[0].lines, (std::vector<std::string>{"Subject: hi\r\n", "\r\n", ".dotted\r\n"}));
}

TEST_F(SMTPDTest, OrderAndSyntaxErrors) {
  // r[0] is the greeting, so r[i] answers the i-th line. The malformed MAIL opens no transaction;
  // if it did, the null sender after it would get 503 as the nested MAIL does.
  std::vector<std::string> r = Talk({"RCPT TO:<bot@zu.example>", "DATA", "MAIL FROM a@b", "MAIL FROM:<>",
                                     "MAIL FROM:<c@d>", "RSET", "NOOP"});
  ASSERT_EQ(r.size(), 8u);
  EXPECT_TRUE(absl::StartsWith(r[1], "503 ")) << r[1];
  EXPECT_TRUE(absl::StartsWith(r[2], "503 ")) << r[2];
  EXPECT_TRUE(absl::StartsWith(r[3], "501 ")) << r[3];
  EXPECT_EQ(r[4], "250 2.1.0 Ok\r\n");  // the null sender
  EXPECT_TRUE(absl::StartsWith(r[5], "503 ")) << r[5];  // nested MAIL
  EXPECT_EQ(r[6], "250 2.0.0 Ok\r\n");
  EXPECT_EQ(r[7], "250 2.0.0 Ok\r\n");
  EXPECT_TRUE(backend_.Mails().empty());
}

// A connection that goes away in the middle of DATA delivers nothing.
TEST_F(SMTPDTest, CutDataDeliversNothing) {
  {
    auto c = rt::net::Dial(rt::Background(), "tcp", addr_);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Write("HELO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<bot@x>\r\nDATA\r\nSubject: x\r\n").ok());
    rt::BufReader in(**c);
    bool eof = false;
    // The greeting, HELO, MAIL, RCPT and the 354: once all five are read, the server is known to
    // be inside the message when the connection goes.
    for (int i = 0; i < 5; i++) ASSERT_TRUE(in.ReadLine(&eof).ok());
  }
  // A later connection is still served.
  EXPECT_EQ(Talk({"QUIT"}).size(), 2u);
  EXPECT_TRUE(backend_.Mails().empty());
}

// Debian's swaks as the client.
TEST_F(SMTPDTest, Swaks) {
  absl::StatusOr<rt::ProcessState> have = rt::Command({"sh", "-c", "command -v swaks"}).Run();
  if (!have.ok() || !have->Success()) GTEST_SKIP() << "swaks not installed";
  size_t colon = addr_.rfind(':');
  rt::Command c({"swaks", "--server", addr_.substr(0, colon), "--port", addr_.substr(colon + 1), "--from",
                 "sender@zu.example", "--to", "bot@zu.example", "--header", "Subject: from swaks", "--body",
                 ".leading dot\nsecond line"});
  std::string out;
  ASSERT_TRUE(c.CombinedOutput(&out).ok()) << out;
  std::vector<Mail> m = backend_.Mails();
  ASSERT_EQ(m.size(), 1u) << out;
  EXPECT_EQ(m[0].from, "sender@zu.example");
  std::string all;
  // swaks adds headers of its own, so the text is searched rather than compared line by line.
  for (const std::string& l : m[0].lines) all += l;
  EXPECT_NE(all.find("Subject: from swaks\r\n"), std::string::npos) << all;
  // The CRLF in front pins the dot to the start of its line, so a dot left doubled would not
  // match.
  EXPECT_NE(all.find("\r\n.leading dot\r\n"), std::string::npos) << all;
}

TEST_F(SMTPDTest, SendMail) {
  // ".dot" crosses the wire as "..dot" and arrives with one dot. The last line is sent without a
  // line end and still arrives as "end\r\n".
  ASSERT_TRUE(SendMail(rt::Background(), addr_, "a@zu.example", "bot@zu.example", "Subject: x\r\n\r\n.dot\r\nend").ok());
  std::vector<Mail> m = backend_.Mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].lines, (std::vector<std::string>{"Subject: x\r\n", "\r\n", ".dot\r\n", "end\r\n"}));
  absl::Status s = SendMail(rt::Background(), addr_, "a@zu.example", "x@zu.example", "Subject: x\r\n\r\n");
  EXPECT_EQ(s.message(), "smtp: RCPT TO: 550 5.0.0 Error: bogus recipient");
}

// Sessions between commands hold no thread.
TEST(SMTPDSessions, IdleSessionsHoldNoThread) {
  RecordingBackend backend;
  Served sv(backend, {.hostname = "relay.zu.example"});
  { Client warm(sv.addr); EXPECT_EQ(warm.Line(), "220 relay.zu.example ESMTP\r\n"); }
  // No process has 0 threads, so this bound can't be met; the call is used for the count it
  // returns after 100 ms. One session has been served by then, so threads it started are in the
  // base.
  const int base = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(100));
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 24; ++i) {
    idle.push_back(std::make_unique<Client>(sv.addr));
    EXPECT_EQ(idle.back()->Line(), "220 relay.zu.example ESMTP\r\n");
    EXPECT_EQ(idle.back()->Say("NOOP"), "250 2.0.0 Ok\r\n");
  }
  // A thread for each session would add 24; the margin of 4 leaves room for pool threads but not
  // for that.
  EXPECT_LE(rt::testutil::AwaitThreadsAtMost(base + 4, absl::Seconds(10)), base + 4);
  for (auto& c : idle) EXPECT_EQ(c->Say("NOOP"), "250 2.0.0 Ok\r\n");
}

// A session that sends no line for the standard's five minutes (on the
// server's clock) is told so and closed; each line starts the wait again.
TEST(SMTPDSessions, SilentSessionsAreClosedAfterFiveMinutes) {
  RecordingBackend backend;
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();
  Served sv(backend, {.hostname = "relay.zu.example", .clock = clock});
  Client c(sv.addr);
  EXPECT_EQ(c.Line(), "220 relay.zu.example ESMTP\r\n");
  // The greeting can arrive before the session has set its timer, and time advanced before then
  // would not count towards its wait.
  ASSERT_TRUE(clock->WaitForPending(1));
  clock->Advance(absl::Minutes(4));
  EXPECT_EQ(c.Say("NOOP"), "250 2.0.0 Ok\r\n");
  clock->Advance(absl::Minutes(4));  // four minutes since the NOOP
  EXPECT_EQ(c.Say("HELO x"), "250 relay.zu.example\r\n");
  // Minute 13 on the clock, five after the HELO at minute 8. Had the lines not restarted the wait,
  // the session would have ended at minute 5.
  clock->Advance(absl::Minutes(5));
  EXPECT_EQ(c.Line(), "421 4.4.2 relay.zu.example Error: timeout exceeded\r\n");
  EXPECT_EQ(c.Line(), "");
}

// Past a peer's cap a new connection takes the place of that peer's session
// idle longest; when every session is mid-command it is refused, and a
// retried send gets through once there is room.
TEST(SMTPDSessions, CapsMakeRoomForNewSendersAndRetriesGetThrough) {
  RecordingBackend backend;
  Served sv(backend, {.hostname = "relay.zu.example", .max_per_peer = 2});
  Client oldest(sv.addr), newer(sv.addr);
  EXPECT_EQ(oldest.Line(), "220 relay.zu.example ESMTP\r\n");
  EXPECT_EQ(newer.Line(), "220 relay.zu.example ESMTP\r\n");
  // Starts newer's wait afresh, so oldest has waited longest whichever of the two was admitted
  // first.
  EXPECT_EQ(newer.Say("NOOP"), "250 2.0.0 Ok\r\n");
  Client fresh(sv.addr);
  EXPECT_EQ(fresh.Line(), "220 relay.zu.example ESMTP\r\n");
  EXPECT_EQ(oldest.Line(), "");  // dropped for it
  EXPECT_EQ(newer.Say("NOOP"), "250 2.0.0 Ok\r\n");

  // Both sessions held mid-command: no room.
  for (Client* c : {&newer, &fresh}) {
    EXPECT_EQ(c->Say("MAIL FROM:<a@b>"), "250 2.1.0 Ok\r\n");
    // Write and not Say, because the reply comes only after the gate is fired.
    ASSERT_TRUE(c->c->Write("RCPT TO:<slow@zu.example>\r\n").ok());
  }
  // Until both are inside AddRecipient, a new connection could still displace one that is waiting
  // for a command, and would not be refused.
  ASSERT_TRUE(backend.AwaitHeld(2));
  Client refused(sv.addr);
  EXPECT_EQ(refused.Line(), "421 4.7.0 relay.zu.example Error: too many connections, try again later\r\n");

  rt::FakeClock retry_clock;
  rt::Backoff retry(absl::Seconds(1), absl::Minutes(1), retry_clock);
  absl::Status sent;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] {
    sent = SendMailRetried(rt::Background(), retry, 5, sv.addr, "a@zu.example", "bot@zu.example", "Subject: x\r\n\r\n");
  }).ok());
  ASSERT_TRUE(retry_clock.WaitForPending(1));  // refused once, waiting to try again
  backend.gate.Fire();
  EXPECT_EQ(newer.Line(), "250 2.1.5 Ok\r\n");
  EXPECT_EQ(newer.Say("QUIT"), "221 2.0.0 Bye\r\n");
  EXPECT_EQ(newer.Line(), "");  // its place is free
  retry_clock.Advance(absl::Seconds(1));
  // sent is written on the task without a lock; Wait makes that write visible here.
  g.Wait();
  EXPECT_TRUE(sent.ok()) << sent;
  EXPECT_EQ(backend.Mails().size(), 1u);

  // A permanent refusal is not tried again.
  absl::Status s = SendMailRetried(rt::Background(), retry, 5, sv.addr, "a@zu.example", "x@zu.example", "Subject: x\r\n\r\n");
  EXPECT_EQ(s.message(), "smtp: RCPT TO: 550 5.0.0 Error: bogus recipient");
  // Both calls share retry, and its one step dates from the refused greeting. Nothing advances
  // retry_clock any more, so a back-off in the second call would not end.
  EXPECT_EQ(retry.count(), 1);
}

}  // namespace
}  // namespace platform::smtpd
