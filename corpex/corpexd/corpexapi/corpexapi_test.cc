/*
 * Runs the corpus queries first as plain function calls and then over the network. A fixed history
 * of five commits is loaded into a corpus, and tables of requests are checked against the answers.
 * Release pairing is tested without a corpus, from a map of ref names fed to a callback. The last
 * test puts the RPC service and an HTTP mux behind one listener, with the serving task started
 * after both servers exist and stopped before they are shut down.
 */
#include "corpex/corpexd/corpexapi/corpexapi.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include <map>
#include <string>
#include <vector>

#include "corpex/corpexd/apipb/client.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/git.h"
#include "corpex/mutlog.h"
#include "corpex/testing_commits.h"
#include "corpex/testing_source.h"
#include "gtest/gtest.h"
#include "runtime/grpc/serve.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"

namespace corpexapi {
namespace {

using corpex::testutil::Commit;
using corpex::testutil::Hex;

using corpex::testutil::FixedSource;

// a <- b <- d, a <- c <- d (d a merge), x alone.
void LoadHistory(corpex::Corpus& c) {
  // The commit standing alone is 'f': it has no parents and is nobody's parent. The source dies
  // when this function returns, while the corpus is queried afterwards.
  FixedSource src({Commit('a'), Commit('b', {'a'}), Commit('c', {'a'}), Commit('d', {'b', 'c'}), Commit('f')});
  // ASSERT_TRUE expands to a bare return on failure, so this helper has to return void and fills
  // the corpus through a reference.
  ASSERT_TRUE(c.Initialize(rt::Context(), &src).ok());
}

TEST(HasAncestor, Answers) {
  corpex::Corpus c;
  LoadHistory(c);
  // A non-empty err marks a request that must fail; has and unknown are then not looked at, so
  // those rows leave them false. When both hashes are empty the error names the commit, so the
  // commit is checked before the ancestor.
  struct {
    std::string commit, ancestor;
    std::string err;
    bool has = false, unknown = false;
  } cases[] = {
      {Hex('d'), Hex('a'), "", true, false},
      {Hex('d'), Hex('c'), "", true, false},  // through the merge's second parent
      {Hex('b'), Hex('c'), "", false, false},
      {Hex('d'), Hex('d'), "", false, false},  // not its own ancestor
      {Hex('d'), Hex('9'), "", false, false},  // ancestor not held
      {Hex('9'), Hex('a'), "", false, true},
      {std::string(40, 'z'), Hex('a'), "", false, true},  // not hex, right length
      {"abc", Hex('a'), "invalid Commit"},
      {Hex('d'), Hex('a') + "0", "invalid Ancestor"},
      {"", "", "invalid Commit"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.commit + " " + tc.ancestor);
    apipb::HasAncestorRequest req;
    req.set_commit(tc.commit);
    req.set_ancestor(tc.ancestor);
    auto res = HasAncestor(c, req);
    if (!tc.err.empty()) {
      ASSERT_FALSE(res.ok());
      // A malformed hash is reported with kUnknown, so the message is what tells the failing
      // argument.
      EXPECT_EQ(res.status().code(), absl::StatusCode::kUnknown);
      EXPECT_EQ(res.status().message(), tc.err);
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(res->has_ancestor(), tc.has);
    // A well-formed commit that the corpus lacks is a successful answer with this flag set, not an
    // error. A missing ancestor sets neither flag.
    EXPECT_EQ(res->unknown_commit(), tc.unknown);
  }
}

// Fills all 20 bytes with one value, so small numbers give distinct hashes: H(3) is the byte 3
// twenty times over.
corpex::GitHash H(char c) {
  std::array<uint8_t, 20> b;
  b.fill(static_cast<uint8_t>(c));
  return corpex::GitHash(b);
}

// Stands in for a corpus's ref enumeration: SupportedZuReleases is handed a function that feeds
// each ref to its callback and stops at the first error. The map yields names in sorted order, so
// heads arrive before tags however a test lists them.
absl::StatusOr<std::vector<apipb::ZuRelease>> Releases(const std::map<std::string, char>& refs) {
  return SupportedZuReleases([&](const auto& fn) -> absl::Status {
    for (const auto& [name, h] : refs) {
      if (absl::Status st = fn(name, H(h)); !st.ok()) return st;
    }
    return absl::OkStatus();
  });
}

std::vector<std::string> Summary(const std::vector<apipb::ZuRelease>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) {
    out.push_back(absl::StrCat(r.major(), ".", r.minor(), ".", r.patch(), " ", r.tag_name(), " ", r.branch_name()));
  }
  return out;
}

TEST(SupportedZuReleases, PairsTagsWithBranches) {
  auto rs = Releases({{"refs/heads/master", 'm'},
                      {"refs/tags/zu1.14", 1},
                      {"refs/tags/zu1.14.1", 2},
                      {"refs/tags/zu1.14.2", 3},
                      {"refs/heads/release-branch.zu1.14", 4},
                      {"refs/tags/zu1.13.10", 5},
                      {"refs/heads/release-branch.zu1.13", 6},
                      {"refs/tags/zu1.12", 7},
                      {"refs/heads/release-branch.zu1.12", 8},
                      {"refs/tags/zu1.15", 9},                          // no branch
                      {"refs/heads/release-branch.zu1.16", 10},         // no final tag
                      {"refs/tags/zu1.16beta1", 11}});
  ASSERT_TRUE(rs.ok()) << rs.status();
  EXPECT_EQ(Summary(*rs), (std::vector<std::string>{"1.14.2 zu1.14.2 release-branch.zu1.14",
                                                    "1.13.10 zu1.13.10 release-branch.zu1.13"}));
  EXPECT_EQ((*rs)[0].tag_commit(), H(3).String());
  EXPECT_EQ((*rs)[0].branch_commit(), H(4).String());

  // One complete release line is not enough: fewer than two is an error, not a shorter list.
  auto one = Releases({{"refs/tags/zu1.14", 1}, {"refs/heads/release-branch.zu1.14", 4}});
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.status().message(), "there was a problem finding supported Zu releases");
}

TEST(CorpusQueries, UnknownProjectAndNoReleases) {
  corpex::Corpus c;
  LoadHistory(c);
  apipb::GetRefRequest req;
  req.set_gerrit_server("https://zu-review.source.zu.example");
  req.set_gerrit_project("nope");
  req.set_ref("refs/heads/master");
  // The corpus holds commits but not this project, which GetRef reports as an error rather than as
  // an empty ref.
  auto ref = GetRef(c, req);
  ASSERT_FALSE(ref.ok());
  EXPECT_EQ(ref.status().message(), "unknown gerrit project");
  auto rel = ListZuReleases(c, {});
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.status().message(), "there was a problem finding supported Zu releases");
}

// The service and the HTTP routes on one plain port: HTTP/2 goes to the
// RPC service, HTTP/1.1 to the routes.
TEST(Service, SharesThePortWithHTTP) {
  corpex::Corpus c;
  LoadHistory(c);
  std::unique_ptr<grpc::Service> svc = NewService(&c);
  grpc::ServerBuilder b;
  rt::grpcutil::ApplyServerLimits(b);
  b.RegisterService(svc.get());
  // No listening port is added to the builder; connections reach this server through Serve below.
  std::unique_ptr<grpc::Server> rpc = b.BuildAndStart();
  ASSERT_NE(rpc, nullptr);
  rt::http::ServeMux mux;
  mux.Handle("/", [](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("home").IgnoreError(); });
  rt::http::Server web(mux.AsHandler());
  // Port 0 lets the system pick a free port, so the address has to be read back before the
  // listener is moved into the task.
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Addr();
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  rt::TaskGroup g;
  // The task owns the listener and a copy of the context but refers to web and rpc by reference,
  // so it must have ended before they go away.
  ASSERT_TRUE(g.Spawn([&, l = std::shared_ptr<rt::net::Listener>(std::move(*l)), ctx = ctx]() mutable {
                 rt::grpcutil::Serve(ctx, l, web, rpc.get()).IgnoreError();
               }).ok());

  auto client = apipb::NewCorpexServiceClient(grpc::CreateChannel(addr, grpc::InsecureChannelCredentials()));
  for (int i = 0; i < 3; i++) {
    apipb::HasAncestorRequest req;
    req.set_commit(Hex('d'));
    req.set_ancestor(Hex('a'));
    auto [cctx, ccancel] = rt::WithTimeout(rt::Context(), absl::Seconds(20));
    auto res = client->HasAncestor(cctx, req);
    ccancel();
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_TRUE((*res)->has_ancestor());
  }
  apipb::HasAncestorRequest bad;
  bad.set_commit("short");
  auto [cctx, ccancel] = rt::WithTimeout(rt::Context(), absl::Seconds(20));
  auto res = client->HasAncestor(cctx, bad);
  ccancel();
  ASSERT_FALSE(res.ok());
  // The code and message match those of the direct call in the table above, so the status crosses
  // the wire unchanged.
  EXPECT_EQ(res.status().code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(res.status().message(), "invalid Commit");

  rt::http::Client hc;
  auto page = hc.Get(rt::Context(), "http://" + addr + "/");
  ASSERT_TRUE(page.ok()) << page.status();
  EXPECT_EQ(*(*page)->ReadBody(), "home");

  // Cancelling makes Serve return, and the wait ensures that the task no longer uses the two
  // servers when they are closed.
  cancel();
  g.Wait();
  web.Close();
  rpc->Shutdown();
}

}  // namespace
}  // namespace corpexapi
