/*
 * Checks the agent client over local connections: what each operation puts on the wire, what it
 * makes of the answer, and when it marks itself broken. Handlers on a test server play an agent
 * that speaks regular HTTP, while a raw listener sends literal bytes for cut-off bodies and
 * upgraded connections. Where timing matters, a second thread waits for a sign of progress, such
 * as the first output or pending timers, before it moves a fake clock or declares the peer dead.
 * The last tests destroy VMs against a slow service and a local one.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "runtime/http/http.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_tempdir.h"
#include "taskling/client.h"
#include "taskling/internal.h"
#include "taskling/testing_server.h"
#include "taskling/vmservice.h"

namespace taskling {
namespace {

using rt::http::Request;
using rt::http::ResponseWriter;
using testing::TestServer;

// What the fake agent saw of the last request.
struct Seen {
  absl::Mutex mu;
  std::string method, path, raw_query, body, content_type;
  int requests = 0;

  // Reads the body before taking the lock, so a slow sender does not block the accessors. The body
  // is consumed here, and a handler cannot read it again afterwards. The fields describe the
  // latest request, while the count goes on growing.
  void Record(Request& r) {
    std::string b;
    if (r.body) b = rt::ReadAll(*r.body).value_or("");
    absl::MutexLock l(&mu);
    method = r.method;
    path = r.url.path;
    raw_query = r.url.raw_query;
    body = b;
    content_type = r.header.Get("Content-Type");
    requests++;
  }
  // The accessors return copies made under the lock, because the handler may run on another thread
  // than the test.
  std::string Body() {
    absl::MutexLock l(&mu);
    return body;
  }
  std::string Query() {
    absl::MutexLock l(&mu);
    return raw_query;
  }
  int Requests() {
    absl::MutexLock l(&mu);
    return requests;
  }
};

TEST(Exec, FormValues) {
  Seen seen;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    seen.Record(r);
    // A trailer is announced in the header before the body begins; its value is set once the body
    // has been written.
    w.header().Set("Trailer", "Process-State");
    w.Write("hi\n").IgnoreError();
    w.header().Set("Process-State", "ok");
  });
  auto c = NewClient(srv.addr(), NoKeyPair());
  // The expected bodies have their keys in sorted order, while the values of one key keep the
  // order in which they were added: "-v" stays before "a&b". A space becomes '+', '$' becomes %24
  // and '&' inside a value becomes %26.
  struct Case {
    ExecOpts opts;
    std::string body;
  } cases[] = {
      {{}, "cmd=bin%2Fx&debug=false&dir=&mode="},
      {[] {
         ExecOpts o;
         o.Path.emplace();  // set, and empty
         return o;
       }(),
       "cmd=bin%2Fx&debug=false&dir=&mode=&path=%24EMPTY"},
      {[] {
         ExecOpts o;
         o.Dir = "src dir";
         o.Args = {"-v", "a&b"};
         o.ExtraEnv = {"A=1", "B=2"};
         o.Path = std::vector<std::string>{"$WORKDIR/bin", "$PATH"};
         o.SystemLevel = true;
         o.Debug = true;
         return o;
       }(),
       "cmd=bin%2Fx&cmdArg=-v&cmdArg=a%26b&debug=true&dir=src+dir&env=A%3D1&env=B%3D2&mode=sys&"
       "path=%24WORKDIR%2Fbin&path=%24PATH"},
  };
  for (const auto& tc : cases) {
    rt::StringWriter out;
    // A copy, because the writer and the callback point to locals of this round of the loop.
    ExecOpts o = tc.opts;
    o.Output = &out;
    bool started = false;
    o.OnStartExec = [&] { started = true; };
    auto [remote, err] = c->Exec(rt::Background(), "bin/x", o);
    EXPECT_TRUE(remote.ok()) << remote;
    EXPECT_TRUE(err.ok()) << err;
    EXPECT_TRUE(started);
    EXPECT_EQ(out.str(), "hi\n");
    EXPECT_EQ(seen.Body(), tc.body);
    // Taken only after seen.Body() has returned: that call locks the same mutex, which cannot be
    // locked twice by one thread. The lock ends with the round, before the next request is
    // recorded.
    absl::MutexLock l(&seen.mu);
    EXPECT_EQ(seen.content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(seen.path, "/exec");
  }
  EXPECT_FALSE(c->IsBroken());
}

TEST(Exec, OutcomesOfTheAnswer) {
  // mode: what the fake agent does after accepting the command.
  std::atomic<int> mode{0};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    rt::ReadAll(*r.body).IgnoreError();
    switch (mode.load()) {
      case 0:  // the command failed
        w.header().Set("Trailer", "Process-State");
        w.Write("oops\n").IgnoreError();
        w.header().Set("Process-State", "exit status 1");
        return;
      case 1:  // no trailer
        w.Write("done\n").IgnoreError();
        return;
      case 2:  // refused
        // 5000 bytes are more than the 4096 that the client keeps, so the message expected below
        // also shows the cut.
        return rt::http::Error(w, std::string(5000, 'r'), 500);
    }
  });
  auto c = NewClient(srv.addr(), NoKeyPair());

  rt::StringWriter out;
  ExecOpts o;
  o.Output = &out;
  // The exchange itself worked, so a failed command leaves err OK, reports its exit status in
  // remote and does not break the client.
  auto [remote, err] = c->Exec(rt::Background(), "x", o);
  EXPECT_TRUE(err.ok()) << err;
  EXPECT_EQ(remote.message(), "exit status 1");
  EXPECT_EQ(out.str(), "oops\n");
  EXPECT_FALSE(c->IsBroken());

  mode = 2;
  // An agent that answers with a refusal has not run into a transport problem: the failure is in
  // err, remote stays OK, and the client is not marked broken.
  std::tie(remote, err) = c->Exec(rt::Background(), "x", o);
  EXPECT_TRUE(remote.ok());
  EXPECT_EQ(err.message(), "taskling: HTTP status 500 Internal Server Error: " + std::string(4096, 'r'));
  EXPECT_FALSE(c->IsBroken());

  // Comes last because it leaves the shared client marked broken, which the checks before it
  // require not to be so. The output arrived whole, but without the trailer nothing tells how the
  // command ended.
  mode = 1;
  std::tie(remote, err) = c->Exec(rt::Background(), "x", o);
  EXPECT_TRUE(remote.ok());
  EXPECT_EQ(err.message(), "missing Process-State trailer from HTTP response; taskling built with old (<= 1.4) Zu?");
  EXPECT_TRUE(c->IsBroken());

}

// An agent whose command prints a line and then runs until released or
// until its client goes (then it is killed).
rt::http::Handler OutputThenHold(rt::Event release) {
  return [release](ResponseWriter& w, Request& r) {
    rt::ReadAll(*r.body).IgnoreError();
    w.header().Set("Trailer", "Process-State");
    w.Write("running\n").IgnoreError();
    // Pushes the head and the first line out while the command is still running; otherwise they
    // could wait in a buffer until the handler returns.
    w.Flush().IgnoreError();
    // The ten seconds bound the hold, so a test that fails to release it does not hang.
    rt::Select().On(release, [] {}).On(w.ClientGone(), [] {}).After(absl::Seconds(10), [] {}).Wait();
    w.header().Set("Process-State", "signal: killed");
  };
}

TEST(Exec, DeadlineWhileStreamingIsErrTimeout) {
  rt::Event release;
  TestServer srv(OutputThenHold(release));
  auto c = NewClient(srv.addr(), NoKeyPair());
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Milliseconds(300));
  rt::StringWriter out;
  ExecOpts o;
  o.Output = &out;
  absl::Time t0 = absl::Now();
  auto [remote, err] = c->Exec(ctx, "x", o);
  cancel();
  // The handler would hold for ten seconds, so returning in under five shows that the 300 ms
  // deadline ended the wait and not the end of the command.
  EXPECT_LT(absl::Now() - t0, absl::Seconds(5));
  EXPECT_TRUE(remote.ok());
  EXPECT_TRUE(IsErrTimeout(err)) << err;
  EXPECT_EQ(out.str(), "running\n");
  // KeepClientOnTimeout is not set here, so a deadline during the output costs the client.
  EXPECT_TRUE(c->IsBroken());
  release.Fire();
}

// Fires an event at the first write (and drops what is written).
class WatchedWriter : public rt::Writer {
 public:
  absl::Status Write(std::string_view) override {
    wrote.Fire();
    return absl::OkStatus();
  }
  rt::Event wrote;
};

// A caller that counts its deadline against the command keeps the client
// whether the deadline passes before the output begins or while it streams.
TEST(Exec, KeepClientOnTimeout) {
  rt::Event release;
  TestServer srv(OutputThenHold(release));
  struct Case {
    const char* what;
    bool streaming;  // the deadline passes once the output has begun
  } cases[] = {{"before the output", false}, {"while the output streams", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();
    auto c = NewClient(srv.addr(), NoKeyPair());
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Minutes(20), *clock);
    // Moves the clock past the twenty minutes before Exec is called, so the context is already
    // over when the request is made and no output is copied.
    if (!tc.streaming) clock->Advance(absl::Minutes(21));
    WatchedWriter out;
    ExecOpts o;
    o.Output = &out;
    o.KeepClientOnTimeout = true;
    std::thread mover;
    if (tc.streaming) {
      // Exec blocks the test's own thread, so another one moves the clock. It waits for the first
      // write, which places the deadline inside the copy.
      mover = std::thread([&] {
        ASSERT_TRUE(out.wrote.WaitFor(absl::Seconds(10)));
        clock->Advance(absl::Minutes(21));
      });
    }
    auto [remote, err] = c->Exec(ctx, "x", o);
    // The thread refers to locals of this round and must have ended before they go; destroying a
    // std::thread that is still joinable would also terminate the program.
    if (mover.joinable()) mover.join();
    cancel();
    EXPECT_TRUE(remote.ok()) << remote;
    EXPECT_FALSE(err.ok());
    // Exec turns a passed deadline into ErrTimeout only after the copy has begun. Before that, the
    // error of the request is returned as it came, so the first case checks just that there is
    // one.
    if (tc.streaming) { EXPECT_TRUE(IsErrTimeout(err)) << err; }
    EXPECT_FALSE(c->IsBroken());
  }
  release.Fire();
}

TEST(Exec, SilentAgentAndDeath) {
  Timing t;
  t.exec_head = absl::Milliseconds(200);
  rt::Event release;
  // Selects the agent's behaviour: while false, it reads the command and sends nothing, not even a
  // response head; once true, it sends the head and one byte and then goes silent.
  std::atomic<bool> head{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    rt::ReadAll(*r.body).IgnoreError();
    w.header().Set("Trailer", "Process-State");
    if (head) {
      w.Write("x").IgnoreError();
      w.Flush().IgnoreError();
    }
    release.WaitFor(absl::Seconds(10));
  });
  // No response head in time: broken, with its own message.
  auto c = NewClient(srv.addr(), NoKeyPair(), t);
  auto [remote, err] = c->Exec(rt::Background(), "x", {});
  EXPECT_EQ(err.message(), "taskling: timeout waiting for exec header response");
  EXPECT_TRUE(c->IsBroken());

  // Death while the output streams ends the wait at once with its reason.
  head = true;
  auto c2 = NewClient(srv.addr(), NoKeyPair());
  WatchedWriter out;
  // Waits for the first write, so the response head is in and the copier is at work when the peer
  // is declared dead.
  std::thread killer([&] {
    out.wrote.WaitFor(absl::Seconds(10));  // the output streams
    c2->SetPeerDead(absl::UnavailableError("gone"));
  });
  ExecOpts o;
  o.Output = &out;
  absl::Time t0 = absl::Now();
  std::tie(remote, err) = c2->Exec(rt::Background(), "x", o);
  killer.join();
  // The handler holds for up to ten seconds, so an end within five comes from the death and not
  // from the stream.
  EXPECT_LT(absl::Now() - t0, absl::Seconds(5));
  EXPECT_EQ(err.message(), "gone");
  // Lets the handlers of both requests return, since the first is also still waiting on this
  // event.
  release.Fire();
}

TEST(Ops, FilesArchivesAndListings) {
  Seen seen;
  std::atomic<int> status{200};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    seen.Record(r);
    // Turns every path into a refusal. Its 5000 bytes exceed both limits checked below, 4096 for
    // most operations and 1024 for ListDir.
    if (status != 200) return rt::http::Error(w, std::string(5000, 'e'), status);
    if (r.url.path == "/ls") {
      // Three shapes of a line: a directory with two fields, a file with four, and a file whose
      // fifth field is a digest.
      w.Write("drwxr-xr-x\tdir/\n-rw-r--r--\tdir/file\t12\t2020-05-21T10:11:12Z\n"
              "-rw-r--r--\tdir/sum\t3\t2020-05-21T10:11:12Z\tda39a3ee5e6b4b0d3255bfef95601890afd80709\n")
          .IgnoreError();
    } else if (r.url.path == "/tgz") {
      w.Write("TGZ").IgnoreError();
    }
  });
  auto c = NewClient(srv.addr(), NoKeyPair());
  auto ctx = rt::Background();

  ASSERT_TRUE(c->Put(ctx, std::make_shared<rt::StringReader>("#!/bin/sh\n"), "bin/run me.sh", 0755).ok());
  // Octal 0755 is 7*64 + 5*8 + 5 = 493 in decimal.
  EXPECT_EQ(seen.Query(), "mode=493&path=bin%2Frun+me.sh");
  EXPECT_EQ(seen.Body(), "#!/bin/sh\n");

  ASSERT_TRUE(c->PutTar(ctx, std::make_shared<rt::StringReader>("tgzdata"), "go dir").ok());
  EXPECT_EQ(seen.Query(), "dir=go+dir");
  EXPECT_EQ(seen.Body(), "tgzdata");
  ASSERT_TRUE(c->PutTarFromURL(ctx, "https://storage.example/x.tar.gz?a=1", "z").ok());
  // The '?' and '=' of the URL are escaped, so they stay part of the one form value and are not
  // read as separators of the form.
  EXPECT_EQ(seen.Body(), "url=https%3A%2F%2Fstorage.example%2Fx.tar.gz%3Fa%3D1");

  auto tgz = c->GetTar(ctx, "go");
  ASSERT_TRUE(tgz.ok()) << tgz.status();
  EXPECT_EQ(rt::ReadAll(**tgz).value_or(""), "TGZ");
  (*tgz)->Close().IgnoreError();
  EXPECT_EQ(seen.Query(), "dir=go");
  c->SetReleaseMode(true);
  // Release mode is a state of the client, so the same call as before now sends the extra
  // parameter.
  ASSERT_TRUE(c->GetTar(ctx, "go").ok());
  EXPECT_EQ(seen.Query(), "dir=go&pargzip=0");

  std::vector<std::string> names, perms, digests;
  std::vector<bool> dirs;
  ListDirOpts lo;
  lo.Recursive = true;
  lo.Skip = {"a", "b/c"};
  ASSERT_TRUE(c->ListDir(ctx, "dir", lo, [&](const DirEntry& e) {
                 names.push_back(e.Name());
                 perms.push_back(e.Perm());
                 digests.push_back(e.Digest());
                 dirs.push_back(e.IsDir());
               }).ok());
  // Each Skip entry becomes a skip parameter of its own, with the '/' inside it escaped.
  EXPECT_EQ(seen.Query(), "digest=false&dir=dir&recursive=true&skip=a&skip=b%2Fc");
  // Names come through as the agent wrote them, with the slash that ends a directory's name.
  EXPECT_EQ(names, (std::vector<std::string>{"dir/", "dir/file", "dir/sum"}));
  EXPECT_EQ(perms, (std::vector<std::string>{"drwxr-xr-x", "-rw-r--r--", "-rw-r--r--"}));
  EXPECT_EQ(digests, (std::vector<std::string>{"", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"}));
  EXPECT_EQ(dirs, (std::vector<bool>{true, false, false}));

  ASSERT_TRUE(c->RemoveAll(ctx, {"a b", "c"}).ok());
  EXPECT_EQ(seen.Body(), "path=a+b&path=c");
  // An empty list must succeed without a request, so the count has to stand still.
  int before = seen.Requests();
  ASSERT_TRUE(c->RemoveAll(ctx, {}).ok());
  EXPECT_EQ(seen.Requests(), before);

  // Refusals carry the status and a bounded part of the answer.
  status = 403;
  std::string e4096(4096, 'e');
  EXPECT_EQ(c->GetTar(ctx, "go").status().message(), "403 Forbidden; body: " + e4096);
  EXPECT_EQ(c->Put(ctx, std::make_shared<rt::StringReader>("x"), "f", 0644).message(),
            "403 Forbidden; body: " + e4096);
  EXPECT_EQ(c->ListDir(ctx, "d", {}, [](const DirEntry&) {}).message(),
            "403 Forbidden: " + std::string(1024, 'e'));
  // WorkDir reports the status line alone, without any of the body.
  EXPECT_EQ(c->WorkDir(ctx).status().message(), "403 Forbidden");
}

TEST(DirEntry, Fields) {
  // Blanks at both ends go, the tabs inside stay. The space after the time would otherwise remain
  // part of the last field.
  DirEntry e("  -rw-r--r--\tdir/file\t12\t2020-05-21T10:11:12Z \n");
  EXPECT_EQ(e.String(), "-rw-r--r--\tdir/file\t12\t2020-05-21T10:11:12Z");
  EXPECT_EQ(e.Perm(), "-rw-r--r--");
  EXPECT_EQ(e.Name(), "dir/file");
  EXPECT_FALSE(e.IsDir());
  EXPECT_EQ(e.Digest(), "");
  // With no tab there is neither a permission field nor a name; the empty line after it checks
  // that IsDir does not index into nothing.
  DirEntry bare("nothing");
  EXPECT_EQ(bare.Perm(), "");
  EXPECT_EQ(bare.Name(), "");
  EXPECT_FALSE(DirEntry("").IsDir());
}

TEST(ListDir, OverlongLineStopsTheListing) {
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Write("-rw-r--r--\tok\t1\tt\n").IgnoreError();
    // 70 << 10 is 71680 bytes, above the 65536 that ListDir accepts for one line.
    w.Write(std::string(70 << 10, 'n') + "\n").IgnoreError();
  });
  auto c = NewClient(srv.addr(), NoKeyPair());
  int lines = 0;
  absl::Status s = c->ListDir(rt::Background(), "", {}, [&](const DirEntry&) { lines++; });
  EXPECT_FALSE(s.ok());
  // The good line had already been passed to the callback when the long one failed, so a caller
  // can see part of a listing before the error.
  EXPECT_EQ(lines, 1);
}

// A raw listener that answers one connection with the given bytes after
// reading the request head.
class RawServer {
 public:
  // Listens on a port chosen by the system and serves one connection. That connection is normally
  // kept open in conn_ until destruction, as an upgraded one must be; with close_after it is
  // closed right behind the answer, to cut a body short.
  explicit RawServer(std::string answer, bool close_after = false) {
    l_ = *rt::net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(tasks_.Spawn([this, answer, close_after] {
      auto c = l_->Accept();
      if (!c.ok()) return;
      std::string got;
      char buf[4096];
      // The head ends at the first empty line. Part of a body may arrive in the same read and is
      // then stored along with it.
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) return;
        got.append(buf, *n);
      }
      {
        // Stored before the answer is written, so a test that has seen the answer finds the whole
        // request head in request().
        absl::MutexLock l(&mu_);
        request_ = got;
      }
      (*c)->Write(answer).IgnoreError();
      if (close_after) {
        (*c)->Close().IgnoreError();
        return;
      }
      conn_ = *c;
    }).ok());
  }
  // Closing the listener first releases a task still waiting in Accept. Once Wait has returned,
  // the task can no longer set conn_, which is why it is read without the lock.
  ~RawServer() {
    l_->Close().IgnoreError();
    tasks_.Wait();
    if (conn_) conn_->Close().IgnoreError();
  }
  std::string addr() const { return l_->Addr(); }
  std::string request() {
    absl::MutexLock l(&mu_);
    return request_;
  }

 private:
  std::unique_ptr<rt::net::Listener> l_;
  rt::TaskGroup tasks_;
  absl::Mutex mu_;
  std::string request_;
  rt::net::ConnPtr conn_;
};

TEST(Exec, ConnectionBreaksWhileTheOutputStreams) {
  RawServer srv(
      "HTTP/1.1 200 OK\r\nTrailer: Process-State\r\nTransfer-Encoding: chunked\r\n\r\n8\r\npartial\n\r\n",
      /*close_after=*/true);
  // The 8 bytes of "partial\n" form a complete chunk, but the chunk of size 0 that ends a body
  // does not follow. The close is therefore a broken copy and not a regular end with a missing
  // trailer.
  auto c = NewClient(srv.addr(), NoKeyPair());
  rt::StringWriter out;
  ExecOpts o;
  o.Output = &out;
  auto [remote, err] = c->Exec(rt::Background(), "x", o);
  EXPECT_TRUE(remote.ok());
  EXPECT_TRUE(absl::StartsWith(err.message(), "error copying response: ")) << err;
  EXPECT_EQ(out.str(), "partial\n");
  EXPECT_TRUE(c->IsBroken());
  c->SetPeerDead(ErrClosed());
}

TEST(ConnectSSH, GreetingInTheSameReadComesFirst) {
  // Head and greeting leave in one write. A client that reads ahead while looking for the end of
  // the head then holds the greeting in its own buffer and has to hand it out before reading from
  // the connection.
  RawServer srv("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ssh\r\n\r\nSSH-2.0-test\r\n");
  auto c = NewClient(srv.addr(), NoKeyPair());
  auto conn = c->ConnectSSH("root", "ssh-ed25519 AAAA test");
  ASSERT_TRUE(conn.ok()) << conn.status();
  char buf[64];
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "SSH-2.0-test\r\n");
  std::string req = srv.request();
  EXPECT_TRUE(absl::StartsWith(req, "POST /connect-ssh HTTP/1.1\r\n")) << req;
  EXPECT_TRUE(absl::StrContains(req, "X-Zu-Ssh-User: root\r\n"));
  EXPECT_TRUE(absl::StrContains(req, "X-Zu-Authorized-Key: ssh-ed25519 AAAA test\r\n"));
  // The client was made with NoKeyPair, so the request must carry no credentials.
  EXPECT_FALSE(absl::StrContains(req, "Authorization"));
  (*conn)->Close().IgnoreError();
}

TEST(ConnectSSH, Refusals) {
  // The 17 bytes include the newline, which stays in the message. The listener keeps the
  // connection open, so the client has to stop at Content-Length and cannot wait for a close.
  RawServer srv("HTTP/1.1 403 Forbidden\r\nContent-Length: 17\r\n\r\ninvalid password\n");
  auto c = NewClient(srv.addr(), NoKeyPair());
  auto conn = c->ConnectSSH("root", "key");
  EXPECT_EQ(conn.status().message(), "unexpected /connect-ssh response: 403 Forbidden, invalid password\n");
  // A line break in a value would add header fields of its own.
  EXPECT_FALSE(c->ConnectSSH("root\r\nX-Evil: 1", "key").ok());
  auto dead = NewClient("127.0.0.1:1", NoKeyPair());
  EXPECT_TRUE(absl::StartsWith(dead->ConnectSSH("root", "k").status().message(),
                               "error dialing HTTP connection before SSH upgrade: "));

  // A long head and a long chunked body are read whole.
  std::string text(100 << 10, 'r');
  std::string chunked;
  // 100 << 10 is 102400 bytes, which makes three chunks of 30000 and one of 12400. Each is
  // preceded by its size in hex, "7530" for the full ones.
  for (size_t i = 0; i < text.size(); i += 30000) {
    std::string part = text.substr(i, 30000);
    chunked += absl::StrCat(absl::Hex(part.size()), "\r\n", part, "\r\n");
  }
  RawServer big(absl::StrCat("HTTP/1.1 500 Internal Server Error\r\nX-Long: ", std::string(8000, 'h'),
                             "\r\nTransfer-Encoding: chunked\r\n\r\n", chunked, "0\r\n\r\n"));
  auto bc = NewClient(big.addr(), NoKeyPair());
  // The message holds the whole text here, unlike the refusals cut at 4096 bytes in the tests
  // above.
  EXPECT_EQ(bc->ConnectSSH("root", "key").status().message(),
            "unexpected /connect-ssh response: 500 Internal Server Error, " + text);
  // A chunk holding the bytes of a last chunk is not taken for the end.
  RawServer tricky("HTTP/1.1 400 Bad Request\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "9\r\na\r\n0\r\n\r\nb\r\n0\r\n\r\n");
  // The size 9 covers 'a', a line break, '0', two line breaks and 'b'. A search for "0\r\n\r\n"
  // would stop inside the chunk and lose the 'b', so the sizes must be followed.
  auto tc = NewClient(tricky.addr(), NoKeyPair());
  EXPECT_EQ(tc->ConnectSSH("root", "key").status().message(), "unexpected /connect-ssh response: 400 Bad Request, a\r\n0\r\n\r\nb");
}

TEST(ProxyTCP, OnlyLeaseClients) {
  // This client has no remote taskling, which ProxyTCP checks before it builds a request, so
  // nothing is dialed.
  auto c = NewClient("127.0.0.1:1", NoKeyPair());
  EXPECT_EQ(c->ProxyTCP(22).status().message(), "ProxyTCP currently only supports lorrin-created tasklings");
}

TEST(ProxyTCP, TunnelThroughTheCoordinator) {
  RawServer srv("HTTP/1.1 101 Switching Protocols\r\nUpgrade: tcpproxy\r\nConnection: Upgrade\r\n\r\nhello");
  auto c = Client::NewLeaseClient({"http://" + srv.addr(), "user-bob", "pw", "user-bob-linux-amd64-0", nullptr});
  auto conn = c->ProxyTCP(3389);
  ASSERT_TRUE(conn.ok()) << conn.status();
  char buf[16];
  // "hello" was sent right behind the head, so it may already have been read with it; the
  // connection taken from the response must still deliver it first.
  auto n = (*conn)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hello");
  std::string req = srv.request();
  EXPECT_TRUE(absl::StrContains(req, "X-Target-Port: 3389\r\n")) << req;
  EXPECT_TRUE(absl::StrContains(req, "X-Taskling-Proxy: user-bob-linux-amd64-0\r\n")) << req;
  (*conn)->Close().IgnoreError();
  c->SetPeerDead(ErrClosed());  // ends the heartbeat without a halt
}

// A VM service that answers after a delay, or once told to (AnswerNow).
class SlowVMService : public platform::vmservice::VMService {
 public:
  explicit SlowVMService(absl::Duration d, absl::Status result = absl::OkStatus()) : d_(d), result_(result) {}
  absl::StatusOr<platform::vmservice::Operation> DeleteInstance(const rt::Context&, const std::string&,
                                                                const std::string&,
                                                                const std::string& instance) override {
    // Waits up to d_ or until AnswerNow, and does so outside the lock, so deleted() can be called
    // meanwhile. The instance is recorded even when the configured result is an error.
    answer_.WaitFor(d_);  // a service slow to answer
    absl::MutexLock l(&mu_);
    deleted_.push_back(instance);
    if (!result_.ok()) return result_;
    return platform::vmservice::Operation{};
  }
  // These tests need DeleteInstance alone; the remaining calls answer with an error, so that one
  // made by mistake shows up.
  absl::StatusOr<platform::vmservice::Operation> InsertInstance(const rt::Context&, const std::string&,
                                                                const std::string&,
                                                                const platform::vmservice::Instance&) override {
    return absl::UnimplementedError("insert");
  }
  absl::StatusOr<platform::vmservice::Operation> GetZoneOperation(const rt::Context&, const std::string&,
                                                                  const std::string&, const std::string&) override {
    return absl::UnimplementedError("op");
  }
  absl::StatusOr<platform::vmservice::Instance> GetInstance(const rt::Context&, const std::string&,
                                                            const std::string&, const std::string&) override {
    return absl::UnimplementedError("get");
  }
  absl::StatusOr<std::vector<platform::vmservice::Instance>> ListInstances(const rt::Context&, const std::string&,
                                                                           const std::string&) override {
    return absl::UnimplementedError("list");
  }
  absl::StatusOr<platform::vmservice::Region> GetRegion(const rt::Context&, const std::string&,
                                                        const std::string&) override {
    return absl::UnimplementedError("region");
  }
  absl::StatusOr<platform::vmservice::ImageList> ListImages(const rt::Context&, const std::string&,
                                                            const std::string&) override {
    return absl::UnimplementedError("images");
  }
  std::vector<std::string> deleted() {
    absl::MutexLock l(&mu_);
    return deleted_;
  }
  void AnswerNow() { answer_.Fire(); }

 private:
  rt::Event answer_;
  absl::Duration d_;
  absl::Status result_;
  absl::Mutex mu_;
  std::vector<std::string> deleted_;
};

TEST(DestroyVM, WaitsForBothUnderOneLimit) {
  Timing t;
  // The halt's 200 ms lie well inside the 600 ms for the whole destroy, so a silent agent uses up
  // its own limit first.
  t.destroy = absl::Milliseconds(600);
  t.halt_head = absl::Milliseconds(200);
  // The halt's wait and the destroy's limit on a fake clock; the heartbeat a
  // close starts is beyond both.
  Timing fake = t;
  rt::FakeClock* clock = rt::testutil::NewLastingFakeClock();  // the clients' tasks may outlive the test
  fake.clock = clock;
  fake.heartbeat = absl::Hours(1);
  std::atomic<int> gated{0};
  SetQCEGate([&] { gated++; });
  rt::Event release;
  TestServer silent([&](ResponseWriter&, Request&) { release.WaitFor(absl::Seconds(5)); });
  TestServer quick([&](ResponseWriter&, Request&) {});

  // A silent agent alone does not fail it: the halt gives up by itself.
  auto svc = std::make_shared<SlowVMService>(absl::Milliseconds(10));
  auto c = NewClient(silent.addr(), NoKeyPair(), fake);
  // DestroyVM blocks this thread, so another one moves the clock, and only once both timers are
  // set: an earlier advance would be lost on a timer not yet started.
  std::thread halt_gives_up([&] {
    ASSERT_TRUE(clock->WaitForPendingWithin(2, absl::Milliseconds(600)));  // the halt's wait and the limit
    // Exactly the halt's limit and short of the 600 ms, so the halt gives up while the destroy as
    // a whole may still succeed.
    clock->Advance(absl::Milliseconds(200));
  });
  EXPECT_TRUE(DestroyVM(c, svc, "proj", "zone-a", "vm-1").ok());
  halt_gives_up.join();
  EXPECT_EQ(svc->deleted(), std::vector<std::string>{"vm-1"});
  // The client keeps the halt's timeout as its reason for being dead, although DestroyVM returned
  // OK.
  EXPECT_TRUE(IsHeaderTimeout(c->DeadErr())) << c->DeadErr();
  EXPECT_EQ(gated.load(), 1);

  auto failing = std::make_shared<SlowVMService>(absl::Milliseconds(10), absl::NotFoundError("no vm-3"));
  auto c3 = NewClient(quick.addr(), NoKeyPair(), fake);
  // The agent answers at once here, so the result is the service's own error, passed on with its
  // message.
  EXPECT_EQ(DestroyVM(c3, failing, "proj", "zone-a", "vm-3").message(), "no vm-3");

  // A delete that never answers, on the real clock: the limit must not end
  // before the close has been taken in, which has no event to wait on.
  auto slow = std::make_shared<SlowVMService>(absl::Seconds(2));
  auto c2 = NewClient(quick.addr(), NoKeyPair(), t);
  EXPECT_EQ(DestroyVM(c2, slow, "proj", "zone-a", "vm-2").message(), "timeout asking QCE to delete builder VM");
  // The gate refers to gated, a local of this test, and so must be taken off before the test
  // returns.
  SetQCEGate(nullptr);
  // Ends the delete that the timed-out destroy left behind, without sitting out its two seconds;
  // the event after it frees the silent agent's handler.
  slow->AnswerNow();
  release.Fire();
}

TEST(DestroyVM, LocalService) {
  rt::testutil::TempDir tmp("qce-test-");
  std::string dir = tmp / "qce";
  auto svc = std::make_shared<platform::vmservice::LocalVMService>(dir);
  ASSERT_TRUE(svc->AddInstance("proj", "zone-a", "vm-1").ok());
  EXPECT_TRUE(DestroyVM(svc, "proj", "zone-a", "vm-1").ok());
  // The first call removed the instance, so repeating it reports NotFound and not a second
  // success.
  EXPECT_TRUE(absl::IsNotFound(DestroyVM(svc, "proj", "zone-a", "vm-1")));
  // A zone of ".." is refused as an argument, which is a different error from that for an instance
  // that does not exist.
  EXPECT_TRUE(absl::IsInvalidArgument(DestroyVM(svc, "proj", "..", "vm-1")));
}

}  // namespace
}  // namespace taskling
