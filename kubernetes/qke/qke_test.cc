/*
 * Runs qke::NewClient against a LocalCluster whose record is kept in a directory-backed cluster
 * service. A fixed token source and project are always supplied, so neither default credentials
 * nor the metadata service are consulted. The tests then vary the zone options or store altered
 * copies of the running cluster's record, and check how far the look-up, the decoding and the TLS
 * connection get.
 */
#include "kubernetes/qke/qke.h"

#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "buildenv/credentials.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/kubeapi/clusters.h"
#include "platform/kubeapi/localcluster.h"
#include "runtime/testing_tempdir.h"

namespace qke {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class StaticToken : public buildenv::TokenSource {
 public:
  absl::StatusOr<buildenv::OAuthToken> Token() override { return buildenv::OAuthToken{"t"}; }
};

class QKETest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::kubeapi::LocalCluster::Options o;
    o.dir = tmp_.path() + "/cluster";
    auto c = platform::kubeapi::LocalCluster::Start(o);
    ASSERT_TRUE(c.ok()) << c.status();
    cluster_ = std::move(*c);
    svc_ = std::make_shared<platform::kubeapi::DirClusterService>(tmp_.path() + "/qke");
    // One registration, in zone-a, so a search over all zones starts out with a single match.
    ASSERT_TRUE(cluster_->Register(*svc_, "proj", "zone-a").ok());
  }
  // An empty zone adds no zone option, which sends NewClient down the path that lists all zones.
  std::vector<ClientOpt> Opts(const std::string& zone) {
    std::vector<ClientOpt> o = {OptProject("proj"), OptTokenSource(std::make_shared<StaticToken>()),
                                OptService(svc_)};
    if (!zone.empty()) o.push_back(OptZone(zone));
    return o;
  }
  rt::testutil::TempDir tmp_;
  std::unique_ptr<platform::kubeapi::LocalCluster> cluster_;
  std::shared_ptr<platform::kubeapi::DirClusterService> svc_;
};

TEST_F(QKETest, ReachesTheClusterWithItsCredentials) {
  // Covers both look-up paths, by zone and by list.
  for (const std::string zone : {"zone-a", ""}) {
    auto c = NewClient(rt::Background(), "tasklings", Opts(zone));
    ASSERT_TRUE(c.ok()) << c.status();
    EXPECT_EQ((*c)->endpointURL(), cluster_->URL() + "/api/v1");
    // The first request to the cluster, and so the first use of the decoded certificate, key and
    // CA.
    auto nodes = (*c)->GetNodes(rt::Background());
    EXPECT_TRUE(nodes.ok()) << nodes.status();
  }
}

TEST_F(QKETest, LookUpFailures) {
  EXPECT_THAT(std::string(NewClient(rt::Background(), "tasklings", Opts("zone-b")).status().message()),
              StartsWith("cluster \"tasklings\" could not be found in project \"proj\", zone \"zone-b\": "));
  EXPECT_EQ(NewClient(rt::Background(), "zu", Opts("")).status().message(), "cluster \"zu\" not found in any zone");
  // Registers the same name in a second zone, which makes it ambiguous. It has to come after the
  // check above that expects zone-b to be empty.
  ASSERT_TRUE(cluster_->Register(*svc_, "proj", "zone-b").ok());
  EXPECT_EQ(NewClient(rt::Background(), "tasklings", Opts("")).status().message(),
            "cluster \"tasklings\" is ambiguous without using qke.OptZone to specify a zone");
  // A later option overrides an earlier one.
  std::vector<ClientOpt> o = Opts("zone-x");
  // The name is not registered in zone-x, so the look-up can succeed only if this option wins.
  o.push_back(OptZone("zone-b"));
  EXPECT_TRUE(NewClient(rt::Background(), "tasklings", o).ok());
}

TEST_F(QKETest, BadCredentials) {
  // Each case stores its record in a zone of its own and asks for that zone, so the records do not
  // disturb one another.
  platform::kubeapi::Cluster r = cluster_->Record("zone-c");
  r.Auth.ClientKey = "not base64!";
  // The CA is bad too, yet the error names the key, because that is decoded first.
  r.Auth.ClusterCaCertificate = "also not base64!";
  ASSERT_TRUE(svc_->Put("proj", r).ok());
  auto c = NewClient(rt::Background(), "tasklings", Opts("zone-c"));
  EXPECT_THAT(std::string(c.status().message()), StartsWith("error decoding client key cert: "));

  r = cluster_->Record("zone-d");
  // This is valid base64, so decoding passes and the failure comes from pairing the certificate
  // with the key.
  r.Auth.ClientKey = r.Auth.ClusterCaCertificate;  // a certificate where the key belongs
  ASSERT_TRUE(svc_->Put("proj", r).ok());
  EXPECT_THAT(std::string(NewClient(rt::Background(), "tasklings", Opts("zone-d")).status().message()),
              StartsWith("x509 client key pair could not be generated: "));

  // Another CA: the API server is not trusted.
  r = cluster_->Record("zone-e");
  auto other = platform::kubeapi::NewAuthority("other");
  ASSERT_TRUE(other.ok());
  // A well-formed CA that did not sign the server's certificate: the client is created, and only
  // its first request fails.
  r.Auth.ClusterCaCertificate = absl::Base64Escape(other->ca.cert_pem);
  ASSERT_TRUE(svc_->Put("proj", r).ok());
  auto untrusted = NewClient(rt::Background(), "tasklings", Opts("zone-e"));
  ASSERT_TRUE(untrusted.ok());
  EXPECT_FALSE((*untrusted)->GetNodes(rt::Background()).ok());
}

}  // namespace
}  // namespace qke
