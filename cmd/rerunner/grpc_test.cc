// Clearing through the coordinator's ClearResults (-grpc-host).
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "app/hostdeck/store.h"
#include "app/hostdeck/testing_env.h"
#include "app/hostdeck/testing_store.h"
#include "app/key/key.h"
#include "cmd/coordinator/clear.h"
#include "cmd/coordinator/protos/client.h"
#include "cmd/coordinator/protos/coordinator.grpc.pb.h"
#include "cmd/rerunner/rerunner.h"
#include "gtest/gtest.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/clock.h"
#include "runtime/grpc/serve.h"
#include "runtime/net/testing_certs.h"
#include "runtime/process.h"
#include "runtime/testing_log.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "runtime/net/testing_ports.h"

namespace rerunner {
namespace {

namespace docdb = platform::docdb;

// The Hostdeck fixture stores this value in its master key record, and SetUp writes it to the file
// that Rerunner reads. Both sides therefore derive the same builder keys from it.
const std::string kMaster = "00112233445566778899aabbccddeeff01234567";
// Forty characters is the length that fullHash accepts as complete, so no test here needs a
// failure list.
const std::string kHash = std::string(40, 'a');

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A gRPC server over TLS on a loopback port, reached as "localhost:<port>"
// (whose certificate rerunner does not verify).
class TLSServer {
 public:
  // The server keeps only a pointer to svc, so svc must outlive it. The tests declare the service
  // first, and reverse destruction then stops the server before the service goes.
  explicit TLSServer(grpc::Service* svc) {
    // If this fails, server_ stays null, and ok() tells the test before anything is dialled.
    if (!pki_.Init()) return;
    rt::tls::Certificate c = pki_.Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
    grpc::SslServerCredentialsOptions o;
    o.pem_key_cert_pairs.push_back({c.key_pem, c.cert_pem});
    grpc::ServerBuilder b;
    rt::grpcutil::ApplyServerLimits(b);
    // Port 0 lets the system pick a free port. It is written to port_ while the server starts, so
    // addr() means something only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(o), &port_);
    b.RegisterService(svc);
    server_ = b.BuildAndStart();
  }
  ~TLSServer() {
    if (server_) server_->Shutdown();
  }
  bool ok() const { return server_ != nullptr && port_ > 0; }
  std::string addr() const { return absl::StrCat("localhost:", port_); }
  std::unique_ptr<protos::CoordinatorClient> Client() const {
    auto ch = protos::DialTLS(addr());
    return ch.ok() ? protos::NewCoordinatorClient(*ch) : nullptr;
  }

 private:
  rt::tls::testing::TestPKI pki_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// hostdeck over its embedded store holding failed results.
struct Hostdeck {
  Hostdeck() {
    docdb::Entity e;
    e.key = key::MasterKeyRecord();
    e.Set("Secret", docdb::Value::String(kMaster));
    // The chain stops at the first step that fails, and the master key record is in the store
    // before hostdeck starts.
    ok = env.ok() && env.db->Put(rt::Background(), e).ok() &&
         env.Start([](rt::http::ResponseWriter& w, rt::http::Request& r) { rt::http::NotFound(w, r); });
  }
  // ASSERT_TRUE needs a function that returns void. Its failure leaves only this helper, and the
  // calling test goes on.
  void Fail(const std::string& builder) {
    hostdeck::Result r;
    r.Builder = builder;
    r.Hash = kHash;
    ASSERT_TRUE(env.AddResult(r).ok());
  }
  // False both when the commit is absent and when it has no result for builder.
  bool Stored(const std::string& builder) {
    std::optional<hostdeck::Commit> c = hostdeck::testing::StoredCommit(*env.db, kHash);
    return c && c->Result(builder, "").has_value();
  }
  hostdeck::testing::Env env;
  bool ok = false;
};

class GrpcWipeTest : public ::testing::Test {
 protected:
  // The added newline checks the trimming in builderKeyFromMaster: left in place, it would give a
  // different builder key and the calls would be refused.
  void SetUp() override { WriteFile(master_, kMaster + "\n"); }
  Options Opts(const std::string& master) {
    Options o;
    o.masterkey = master;
    o.builder = "linux-amd64";
    o.hash = kHash;
    o.builderPrefix = "http://127.0.0.1:1";  // never asked: the hash is whole
    // Rerunner does not dial this address; its calls go through the client that each test passes
    // to the constructor.
    o.grpcHost = "localhost:0";
    return o;
  }
  rt::testutil::TempDir tmp_{"rerunner-grpc-"};
  std::string master_ = tmp_.path() + "/master.key";
  rt::http::Client http_;
};

// The coordinator's own service in front of hostdeck: the builder's key
// clears the cell; another master key's is refused, and the cell stays.
TEST_F(GrpcWipeTest, ClearsThroughTheCoordinatorsService) {
  Hostdeck hd;
  ASSERT_TRUE(hd.ok);
  hd.Fail("linux-amd64");
  // This second failure shows that clearing one builder's cell leaves the others of the same
  // commit alone.
  hd.Fail("windows-386");
  auto svc = coordinator::newClearResultsService(hd.env.base());
  TLSServer srv(svc.get());
  ASSERT_TRUE(srv.ok());
  auto client = srv.Client();
  ASSERT_NE(client, nullptr);
  rt::testutil::LogCapture log;

  const std::string wrong = tmp_.path() + "/wrong.key";
  WriteFile(wrong, "another-master");
  // The refusal is neither a timeout nor a conflict, so grpcWipe returns after one call and the
  // real clock adds no pause.
  absl::Status s = Rerunner(Opts(wrong), &http_, rt::RealClock(), client.get()).Run();
  EXPECT_EQ(s.message(), "ClearResults(\"linux-amd64\", \"" + kHash +
                             "\"): invalid key for builder \"linux-amd64\"");
  EXPECT_TRUE(hd.Stored("linux-amd64"));

  s = Rerunner(Opts(master_), &http_, rt::RealClock(), client.get()).Run();
  ASSERT_TRUE(s.ok()) << s;
  EXPECT_FALSE(hd.Stored("linux-amd64"));
  EXPECT_TRUE(hd.Stored("windows-386"));
  EXPECT_TRUE(log.Has("ClearResults(\"linux-amd64\", \"" + kHash + "\") = OK: resp: {}"));
  // The capture began before both runs, so this covers the log lines of the refused call as well
  // as those of the accepted one.
  for (const auto& l : log.Lines()) {
    EXPECT_FALSE(absl::StrContains(l, platform::builderkey::Key(kMaster, "linux-amd64"))) << l;
  }
}

// A coordinator that answers the calls from a script and records them.
class ScriptedCoordinator final : public protos::Coordinator::Service {
 public:
  // The n-th call gets the n-th code, and calls past the end of the script succeed. An empty
  // script thus means success at once.
  explicit ScriptedCoordinator(std::vector<grpc::StatusCode> codes) : codes_(std::move(codes)) {}
  grpc::Status ClearResults(grpc::ServerContext* ctx, const protos::ClearResultsRequest* req,
                            protos::ClearResultsResponse*) override {
    // gRPC runs this on its own threads while the test reads the records, hence the lock here and
    // in the accessors, which return copies.
    std::lock_guard<std::mutex> l(mu_);
    auto it = ctx->client_metadata().find("authorization");
    // Metadata values are not null-terminated, so the string is built from pointer and length. A
    // call without the header is recorded as "", which keeps one entry per call.
    auths_.push_back(it == ctx->client_metadata().end() ? "" : std::string(it->second.data(), it->second.size()));
    requests_.push_back(req->builder() + "@" + req->hash());
    grpc::StatusCode c = calls_ < codes_.size() ? codes_[calls_] : grpc::StatusCode::OK;
    ++calls_;
    return c == grpc::StatusCode::OK ? grpc::Status::OK : grpc::Status(c, "scripted");
  }
  size_t calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<std::string> auths() {
    std::lock_guard<std::mutex> l(mu_);
    return auths_;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  std::vector<grpc::StatusCode> codes_;
  std::mutex mu_;
  size_t calls_ = 0;
  std::vector<std::string> auths_, requests_;
};

// Each case runs one clear against a script. With {DEADLINE_EXCEEDED, ABORTED}, the first call is
// repeated at once, the second after a one-second pause, and the third succeeds: three calls, one
// wait.
TEST_F(GrpcWipeTest, RetriesTimeoutsAndConflictsOnly) {
  using C = grpc::StatusCode;
  // A tenth conflict is followed by a pause too, before grpcWipe gives up, so that case needs ten
  // waits for its ten calls.
  const std::vector<C> tenConflicts(10, C::ABORTED);
  const std::vector<C> tenTimeouts(10, C::DEADLINE_EXCEEDED);
  struct Case {
    std::string name;
    std::vector<C> codes;
    size_t calls;
    int conflicts;    // one-second waits the clock must pass
    std::string err;  // "" for success
  } cases[] = {
      {"first call", {}, 1, 0, ""},
      {"a timeout and a conflict", {C::DEADLINE_EXCEEDED, C::ABORTED}, 3, 1, ""},
      {"nine conflicts", std::vector<C>(9, C::ABORTED), 10, 9, ""},
      {"ten conflicts", tenConflicts, 10, 10,
       "Too many timeouts or ledgerwell transaction issues wiping linux-amd64 " + kHash},
      {"ten timeouts", tenTimeouts, 10, 0,
       "Too many timeouts or ledgerwell transaction issues wiping linux-amd64 " + kHash},
      {"unauthenticated", {C::ABORTED, C::UNAUTHENTICATED}, 2, 1,
       "ClearResults(\"linux-amd64\", \"" + kHash + "\"): scripted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCoordinator svc(c.codes);
    TLSServer srv(&svc);
    ASSERT_TRUE(srv.ok());
    auto client = srv.Client();
    rt::testutil::LogCapture log;
    rt::FakeClock clock;
    Rerunner r(Opts(master_), &http_, clock, client.get());
    absl::Status got;
    // Run blocks on the fake clock, so it needs a thread of its own while this one moves the time.
    // got is read only after the join.
    std::thread t([&] { got = r.Run(); });
    for (int i = 0; i < c.conflicts; ++i) {
      // The clock moves only once the pause is registered. A step taken earlier would be lost on
      // it, and Run would go on waiting.
      ASSERT_TRUE(clock.WaitForPending(1));
      clock.Advance(absl::Seconds(1));
    }
    t.join();
    EXPECT_EQ(std::string(got.message()), c.err);
    EXPECT_EQ(svc.calls(), c.calls);
    EXPECT_EQ(log.Count("Concurrent ledgerwell transaction wiping linux-amd64 " + kHash + ": retrying in 1 second"),
              c.conflicts);
    const auto auths = svc.auths();
    // Retries must carry the same credentials as the first call, so every recorded header is
    // compared.
    for (const auto& a : auths) EXPECT_EQ(a, "builder " + platform::builderkey::Key(kMaster, "linux-amd64"));
    const auto reqs = svc.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0], "linux-amd64@" + kHash);
  }
}

std::string Binary() {
  return rt::testutil::BinaryPath("rerunner");
}

// The program itself: ten timed-out calls end it with a message and status 1;
// an address that cannot be dialled too.
TEST_F(GrpcWipeTest, ProgramExitsNonZeroAfterTenFailedCalls) {
  // Timeouts are repeated without a pause and the script answers immediately, so the program gets
  // through its ten calls quickly on the real clock.
  ScriptedCoordinator svc(std::vector<grpc::StatusCode>(10, grpc::StatusCode::DEADLINE_EXCEEDED));
  TLSServer srv(&svc);
  ASSERT_TRUE(srv.ok());
  auto run = [&](const std::string& addr, std::string* out) {
    // The hash is given in full, so the program does not ask the dashboard for failures, and no
    // -builder-prefix is needed.
    rt::Command cmd({Binary(), "-grpc-host", addr, "-masterkey", master_, "-builder", "linux-amd64", "-hash", kHash});
    auto st = cmd.CombinedOutput(out);
    return st;
  };
  std::string out;
  absl::Status st = run(srv.addr(), &out);
  EXPECT_EQ(st.message(), "exit status 1") << out;
  EXPECT_TRUE(absl::StrContains(out, "Too many timeouts or ledgerwell transaction issues wiping linux-amd64 " + kHash))
      << out;
  EXPECT_EQ(svc.calls(), 10u);

  const std::string dead = "localhost:" + std::to_string(rt::testutil::FreeLoopbackPort());  // nobody listens
  out.clear();
  st = run(dead, &out);
  EXPECT_EQ(st.message(), "exit status 1") << out;
  // This is the text of grpcWipe's failed call, not main's "connecting to" message: the dead
  // address shows up at the first call and not while dialling.
  EXPECT_TRUE(absl::StrContains(out, "ClearResults(\"linux-amd64\"")) << out;
}

}  // namespace
}  // namespace rerunner
