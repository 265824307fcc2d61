// The bytes of the client's requests, against a stand-in authority that
// records them.
#include "platform/acme/client.h"

#include <map>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "platform/acme/keys.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"

namespace platform::acme {
namespace {

std::string FromB64URL(const std::string& s) {
  std::string out;
  EXPECT_TRUE(absl::WebSafeBase64Unescape(s, &out)) << s;
  return out;
}

struct Posted {
  std::string path, body;
};

TEST(ClientTest, RequestBytes) {
  absl::Mutex mu;
  std::vector<Posted> posted;
  std::string base;
  int nonce = 0;
  rt::http::Server srv([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    absl::MutexLock l(&mu);
    w.header().Set("Replay-Nonce", "n" + std::to_string(++nonce));
    const std::string& p = r.url.path;
    if (p == "/dir") {
      return (void)w.Write(absl::StrCat(R"({"newNonce":")", base, R"(/nonce","newAccount":")", base,
                                        R"(/acct","newOrder":")", base, R"(/order?a=1&b=<2>"})"));
    }
    if (p == "/nonce") return;
    auto body = rt::ReadAll(*r.body);
    posted.push_back({p, body.value_or("")});
    if (p == "/acct") {
      w.header().Set("Location", base + "/acct/1");
      w.WriteHeader(201);
      return;
    }
    if (p == "/order") {
      w.header().Set("Location", base + "/order/1");
      w.WriteHeader(201);
      return (void)w.Write(absl::StrCat(R"({"status":"pending","identifiers":[{"type":"dns","value":"a.example"}],)",
                                        R"("authorizations":[")", base, R"(/authz/1"],"finalize":")", base,
                                        R"(/fin","error":null})"));
    }
    rt::http::NotFound(w, r);
  });
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::shared_ptr<rt::net::Listener> lp(*std::move(l));
  base = "http://" + lp->Addr();
  rt::TaskGroup tasks;
  ASSERT_TRUE(tasks.Spawn([&srv, lp] { srv.ServeShared(lp).IgnoreError(); }).ok());

  auto key = NewECKeyPEM();
  ASSERT_TRUE(key.ok());
  auto jwk = JWKJSON(*key);
  ASSERT_TRUE(jwk.ok());
  Client c(*key, {.directory_url = base + "/dir"});
  rt::Context ctx = rt::Background();
  ASSERT_TRUE(c.Register(ctx, {"ops@zu.example"}, /*accept_tos=*/true).ok());
  auto order = c.AuthorizeOrder(ctx, {"a.example"});
  ASSERT_TRUE(order.ok()) << order.status();
  EXPECT_EQ(order->authorization_urls, std::vector<std::string>{base + "/authz/1"});
  EXPECT_EQ(order->error, "");

  srv.Close();
  absl::MutexLock lock(&mu);
  ASSERT_EQ(posted.size(), 2u);
  struct Want {
    std::string protected_header, payload;
  } want[] = {
      {absl::StrCat(R"({"alg":"ES256","jwk":)", *jwk, R"(,"nonce":"n1","url":")", base, R"(/acct"})"),
       R"({"contact":["mailto:ops@zu.example"],"termsOfServiceAgreed":true})"},
      // Not HTML-escaped: the bytes the authority has always been sent.
      {absl::StrCat(R"({"alg":"ES256","kid":")", base, R"(/acct/1","nonce":"n2","url":")", base,
                    R"(/order?a=1&b=<2>"})"),
       R"({"identifiers":[{"type":"dns","value":"a.example"}]})"},
  };
  for (size_t i = 0; i < posted.size(); i++) {
    rt::json::Value jws = *rt::json::Parse(posted[i].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : jws.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"payload", "protected", "signature"})) << posted[i].body;
    EXPECT_EQ(FromB64URL(jws["protected"].str()), want[i].protected_header);
    EXPECT_EQ(FromB64URL(jws["payload"].str()), want[i].payload);
  }
}

}  // namespace
}  // namespace platform::acme
