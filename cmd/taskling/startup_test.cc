// Start-up configuration: the EC2 user data read through the shared
// machine-configuration record.
#include "cmd/taskling/startup.h"

#include <atomic>
#include <memory>
#include <optional>

#include "gtest/gtest.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace taskling_agent {
namespace {

TEST(StartupTest, EC2UserDataThroughTheRecord) {
  std::atomic<int> user_data_reads{0};
  rt::http::Server srv([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path == "/latest/meta-data/") return (void)w.Write("ami-id\n");
    if (r.url.path == "/latest/user-data") {
      ++user_data_reads;
      // A member set to null is as good as a missing one.
      return (void)w.Write(R"({"tls_cert":null,"tls_key":"key","tls_password":"pw","metadata":null})");
    }
    rt::http::NotFound(w, r);
  });
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::shared_ptr<rt::net::Listener> lp(*std::move(l));
  rt::TaskGroup tasks;
  EXPECT_TRUE(tasks.Spawn([&srv, lp] { srv.ServeShared(lp).IgnoreError(); }).ok());
  std::optional<settings::ScopedOverride> url(std::in_place, "taskling.ec2_metadata_url", "http://" + lp->Addr());

  ForgetEC2UserDataForTest();  // read by any earlier test of this process
  Process p;
  ASSERT_TRUE(OnEC2());
  EXPECT_EQ(MetadataValue(p, "tls-cert"), "");
  EXPECT_EQ(MetadataValue(p, "tls-key"), "key");
  EXPECT_EQ(MetadataValue(p, "password"), "pw");
  EXPECT_EQ(MetadataValue(p, "other"), "");
  EXPECT_EQ(user_data_reads.load(), 1);

  url.reset();
  srv.Close();
}

}  // namespace
}  // namespace taskling_agent
