/*
 * Exercises the clearing service through a real gRPC server on loopback and a generated client,
 * with a fake dashboard, a dead port or the full results dashboard behind it. Serve has to run
 * before Call, as it creates the stub that Call uses. The tests cover refusals made before
 * forwarding, the translation of dashboard answers, the builder key's absence from the log, and
 * the effect on stored results. A plain table test covers statusToCode.
 */
#include "cmd/coordinator/clear.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "app/hostdeck/testing_env.h"
#include "app/key/key.h"
#include "cmd/coordinator/testing_dash.h"
#include "cmd/coordinator/protos/coordinator.grpc.pb.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/grpc/serve.h"
#include "runtime/log.h"
#include "runtime/net/testing_ports.h"

namespace coordinator {
namespace {

namespace http = rt::http;
const std::string kMaster = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233";
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// The service on a loopback port of its own, and a generated client.
class ClearResultsTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which gRPC writes to port_ during BuildAndStart, so
  // the channel can only be created after that. The builder takes a raw pointer to the service,
  // hence svc_ keeps it alive.
  void Serve(const std::string& dashboardURL) {
    svc_ = newClearResultsService(dashboardURL);
    grpc::ServerBuilder b;
    rt::grpcutil::ApplyServerLimits(b);
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(svc_.get());
    server_ = b.BuildAndStart();
    ASSERT_TRUE(server_);
    stub_ = protos::Coordinator::NewStub(
        grpc::CreateChannel(absl::StrCat("127.0.0.1:", port_), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }
  // A null auth sends no authorization entry at all. The 10 s deadline keeps a stuck call from
  // hanging the test and, being shorter than a minute, is also the one the service applies to its
  // HTTP request.
  grpc::Status Call(const std::string& builder, const std::string& hash, const std::string* auth) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    if (auth) ctx.AddMetadata("authorization", *auth);
    protos::ClearResultsRequest req;
    req.set_builder(builder);
    req.set_hash(hash);
    protos::ClearResultsResponse resp;
    return stub_->ClearResults(&ctx, req, &resp);
  }

  // Members are destroyed in reverse order, so the server goes before the service it points to.
  std::unique_ptr<grpc::Service> svc_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<protos::Coordinator::Stub> stub_;
  int port_ = 0;
};

TEST_F(ClearResultsTest, CallFormAndDashboardAnswers) {
  // The fake dashboard's handler reads these two by reference; each answer row sets them before
  // its call to choose the reply.
  int status = 200;
  std::string body;
  testing::FakeDash d([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(status);
    w.Write(body).IgnoreError();
  });
  Serve(d.base());
  const std::string ok = "builder " + platform::builderkey::Key(kMaster, "linux-amd64");

  struct Form {
    std::string name;
    std::optional<std::string> auth;
    std::string builder, hash;
    grpc::StatusCode code;
    std::string message;
  } forms[] = {
      {"no authorization", std::nullopt, "linux-amd64", kHash, grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
      {"prefix only", "builder ", "linux-amd64", kHash, grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
      {"prefix in another case", "Builder abc", "linux-amd64", kHash, grpc::StatusCode::UNAUTHENTICATED,
       "Unauthenticated"},
      {"another scheme", "Bearer abcdef", "linux-amd64", kHash, grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated"},
      {"no hash", ok, "linux-amd64", "", grpc::StatusCode::INVALID_ARGUMENT, "Builder and Hash must be provided"},
      {"no builder", ok, "", kHash, grpc::StatusCode::INVALID_ARGUMENT, "Builder and Hash must be provided"},
  };
  for (const auto& f : forms) {
    grpc::Status s = Call(f.builder, f.hash, f.auth ? &*f.auth : nullptr);
    EXPECT_EQ(s.error_code(), f.code) << f.name;
    EXPECT_EQ(s.error_message(), f.message) << f.name;
  }
  EXPECT_TRUE(d.targets().empty());  // nothing reached the dashboard

  // Rows with 200 get their code from the body. The others go through statusToCode and carry the
  // code's name as message: 409 gives "Aborted", while 502 has no row and gives "Internal".
  struct Answer {
    int status;
    std::string body;
    grpc::StatusCode code;
    std::string message;
  } answers[] = {
      {200, "", grpc::StatusCode::OK, ""},
      {200, "{\"Error\":\"\"}", grpc::StatusCode::OK, ""},
      {200, "{\"Error\":\"ledgerwell: concurrent transaction\"}", grpc::StatusCode::ABORTED,
       "ledgerwell: concurrent transaction"},
      {200, "{\"Error\":\"invalid key for builder \\\"linux-amd64\\\"\"}", grpc::StatusCode::FAILED_PRECONDITION,
       "invalid key for builder \"linux-amd64\""},
      {200, "not json", grpc::StatusCode::INTERNAL, "Internal"},
      {403, "", grpc::StatusCode::PERMISSION_DENIED, "PermissionDenied"},
      {409, "", grpc::StatusCode::ABORTED, "Aborted"},
      {502, "", grpc::StatusCode::INTERNAL, "Internal"},
      {504, "", grpc::StatusCode::DEADLINE_EXCEEDED, "DeadlineExceeded"},
  };
  std::vector<std::string> logs;
  // The log is captured across all the rows, so the key check at the end also covers the failing
  // answers.
  rt::log::SetOutput([&](std::string_view l) { logs.emplace_back(l); });
  for (const auto& a : answers) {
    status = a.status;
    body = a.body;
    grpc::Status s = Call("linux-amd64", kHash, &ok);
    EXPECT_EQ(s.error_code(), a.code) << a.status << " " << a.body;
    EXPECT_EQ(s.error_message(), a.message) << a.status << " " << a.body;
  }
  // The sink refers to the local vector, so it is taken out before the vector goes away.
  rt::log::SetOutput(nullptr);
  auto targets = d.targets();
  ASSERT_FALSE(targets.empty());
  // The query is encoded in the order builder, hash, key; substr(8) drops "builder " and leaves
  // the bare key.
  EXPECT_EQ(targets[0], "/clear-results?builder=linux-amd64&hash=" + kHash + "&key=" + ok.substr(8));
  for (const auto& l : logs) EXPECT_FALSE(absl::StrContains(l, ok.substr(8))) << l;
}

TEST_F(ClearResultsTest, UnreachableDashboardIsInternalAndKeepsTheKeyOutOfTheLog) {
  const std::string dead = "http://" + rt::testutil::FreeLoopbackAddr() + "/";  // nobody listens there
  Serve(dead);
  std::vector<std::string> logs;
  rt::log::SetOutput([&](std::string_view line) { logs.emplace_back(line); });
  const std::string auth = "builder secretkey123";
  grpc::Status s = Call("linux-amd64", kHash, &auth);
  rt::log::SetOutput(nullptr);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  // With no log lines the loop below would pass without having checked anything.
  ASSERT_FALSE(logs.empty());
  for (const auto& line : logs) EXPECT_FALSE(absl::StrContains(line, "secretkey123")) << line;
}

TEST(StatusToCodeTest, Table) {
  // The last two rows have no entry in the table and must give -1.
  const std::pair<int, int> rows[] = {{200, 0}, {400, 3},  {401, 16}, {403, 7},  {404, 5},  {409, 10},
                                      {410, 15}, {429, 8}, {500, 13}, {501, 12}, {503, 14}, {504, 4},
                                      {502, -1}, {418, -1}};
  for (auto [h, c] : rows) EXPECT_EQ(statusToCode(h), c) << h;
}

// Against the real results dashboard: a valid key empties the cell, a bad
// one is refused; also seen from a client of another make.
TEST_F(ClearResultsTest, ClearsOnTheDashboard) {
  hostdeck::testing::Env env;
  ASSERT_TRUE(env.ok());
  // The master key is stored before the dashboard starts, so that keys derived from kMaster can be
  // checked against it.
  platform::docdb::Entity e;
  e.key = key::MasterKeyRecord();
  e.Set("Secret", platform::docdb::Value::String(kMaster));
  ASSERT_TRUE(env.db->Put(rt::Background(), e).ok());
  ASSERT_TRUE(env.Start([](http::ResponseWriter& w, http::Request&) { w.Write("ui").IgnoreError(); }));
  auto post = [&](const std::string& builder) {
    // The master key itself serves as the key here, so one value works for both builders.
    auto a = env.Do("POST", "/result?version=1&builder=" + builder + "&key=" + kMaster,
                    "{\"Builder\":\"" + builder + "\",\"Hash\":\"" + kHash + "\",\"OK\":true,\"Log\":\"x\"}");
    ASSERT_EQ(a.status, 200);
    ASSERT_TRUE(absl::StrContains(a.body, "\"Error\":\"\"")) << a.body;
  };
  post("linux-amd64");
  post("windows-386");
  // Counts the results straight from the database instead of asking the dashboard, so the checks
  // rest on what was really stored.
  auto cells = [&] {
    hostdeck::Commit c;
    c.Hash = kHash;
    auto got = env.db->Get(rt::Background(), c.Key());
    EXPECT_TRUE(got.ok());
    if (got.ok()) { EXPECT_TRUE(hostdeck::FromEntity(*got, &c).ok()); }
    return c.ResultData.size();
  };
  ASSERT_EQ(cells(), 2u);
  Serve(env.base());

  // Well-formed but derived from another master: it passes the service's own check, and the
  // refusal comes from the dashboard as an Error text, hence FAILED_PRECONDITION. The count must
  // still be 2.
  const std::string bad = "builder " + platform::builderkey::Key("another-master", "linux-amd64");
  grpc::Status s = Call("linux-amd64", kHash, &bad);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "invalid key for builder \"linux-amd64\"");
  EXPECT_EQ(cells(), 2u);

  const std::string good = "builder " + platform::builderkey::Key(kMaster, "linux-amd64");
  s = Call("linux-amd64", kHash, &good);
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(cells(), 1u);

  // The same call from Debian's Python gRPC, the message encoded by hand.
  if (std::system("/usr/bin/python3 -c 'import grpc' 2>/dev/null") != 0) GTEST_SKIP() << "python3-grpcio is not installed";
  // The windows-386 result is still stored at this point, so a successful clear takes the count
  // from 1 to 0.
  const std::string key2 = platform::builderkey::Key(kMaster, "windows-386");
  // f(n, s) writes a protobuf string field: the tag byte n << 3 | 2, a one-byte length, then the
  // text. For f(1, 'windows-386') the first bytes are 10 and 11, as the text has 11 characters.
  // One length byte is enough up to 127. No serializers are given to unary_unary, so the bytes go
  // out as they are.
  const std::string py = absl::StrCat(
      "import grpc,sys\n"
      "def f(n, s):\n"
      "    b = s.encode()\n"
      "    return bytes([n << 3 | 2, len(b)]) + b\n"
      "ch = grpc.insecure_channel('127.0.0.1:", port_, "')\n"
      "call = ch.unary_unary('/protos.Coordinator/ClearResults')\n"
      "def go(key):\n"
      "    try:\n"
      "        call(f(1, 'windows-386') + f(2, '", kHash, "'), metadata=[('authorization', 'builder ' + key)], "
      "timeout=10)\n"
      "        return 'OK'\n"
      "    except grpc.RpcError as e:\n"
      "        return e.code().name + ':' + e.details()\n"
      "print(go('bad'))\n"
      "print(go(sys.argv[1]))\n");
  {
    FILE* f = fopen((env.dir / "clear.py").c_str(), "w");
    ASSERT_TRUE(f);
    fputs(py.c_str(), f);
    // Closing flushes the script to disk before the interpreter is started on it.
    fclose(f);
  }
  std::string cmd = "/usr/bin/python3 " + (env.dir / "clear.py").string() + " " + key2;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  char buf[512] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  pclose(p);
  // The first line is the refusal of the key "bad", the second the success with the derived key.
  EXPECT_EQ(std::string(buf, n), "FAILED_PRECONDITION:invalid key for builder \"windows-386\"\nOK\n");
  EXPECT_EQ(cells(), 0u);
}

}  // namespace
}  // namespace coordinator
