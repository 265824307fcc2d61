/*
 * Turns a cluster name into a kubernetes::Client. NewClient applies the options, fills in what
 * they left out, and fetches the cluster's record, either directly from a given zone or by
 * searching the list of all zones for a single match. The record's base64 fields then become the
 * client certificate, key and root CAs of a TLS-enabled HTTP client. Each step returns at its
 * first failure, and nothing is sent to the cluster itself.
 */
#include "kubernetes/qke/qke.h"

#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "buildenv/buildenv.h"
#include "buildenv/credentials.h"
#include "platform/kubeapi/clusters.h"
#include "platform/metadata/metadata.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/net/tls.h"

namespace qke {
namespace {

// The error names the field and never quotes the input, so a malformed key does not end up in a
// message. A bad key gives: error decoding client key cert: illegal base64 data in "client key".
absl::Status Decode(const std::string& label, const std::string& in, std::string* out) {
  if (!absl::Base64Unescape(in, out)) {
    return absl::InvalidArgumentError(
        absl::StrCat("error decoding ", label, " cert: illegal base64 data in ", rt::Quote(label)));
  }
  return absl::OkStatus();
}

// The PEM certificate blocks of text (others are skipped).
std::string CertBlocks(const std::string& text) {
  std::string out;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = text.find(begin, pos)) != std::string::npos) {
    // pos is at a begin marker here. If no end marker follows, the scan stops and the blocks found
    // so far are kept.
    size_t e = text.find(end, pos);
    if (e == std::string::npos) break;
    // The slice runs from the begin marker through the end marker; the line break after it is cut
    // off, so one is added to keep joined blocks apart.
    std::string block = text.substr(pos, e + end.size() - pos) + "\n";
    // A block that has the markers but does not parse as a certificate is dropped without an
    // error.
    if (rt::tls::CertificateNames(block).ok()) out += block;
    // Going on after the end marker moves pos forward on every turn, so the loop ends.
    pos = e + end.size();
  }
  return out;
}

}  // namespace

// As in the other setters, the captured value is copied into the options, not moved, so one
// ClientOpt can be applied more than once.
ClientOpt OptProject(std::string project) {
  return [p = std::move(project)](clientOpt* o) { o->Project = p; };
}
ClientOpt OptZone(std::string zone) {
  return [z = std::move(zone)](clientOpt* o) { o->Zone = z; };
}
ClientOpt OptTokenSource(std::shared_ptr<buildenv::TokenSource> ts) {
  return [ts = std::move(ts)](clientOpt* o) { o->TokenSource = ts; };
}
ClientOpt OptService(std::shared_ptr<platform::kubeapi::ClusterService> svc) {
  return [svc = std::move(svc)](clientOpt* o) { o->Service = svc; };
}
ClientOpt OptClientOptions(kubernetes::Client::Options co) {
  return [co](clientOpt* o) { o->Client = co; };
}

absl::StatusOr<std::shared_ptr<kubernetes::Client>> NewClient(const rt::Context& ctx, const std::string& clusterName,
                                                              const std::vector<ClientOpt>& opts) {
  clientOpt o;
  for (const auto& f : opts) f(&o);
  // A source given by the caller skips the default credentials altogether, which is how the tests
  // do without them.
  if (!o.TokenSource) {
    // The process's default credentials (with the cloud-platform scope
    // among the standard ones).
    auto creds = buildenv::Production()->Credentials(ctx);
    if (!creds.ok()) {
      return absl::UnauthenticatedError(absl::StrCat("failed to get a token source: ", creds.status().message()));
    }
    o.TokenSource = creds->Source;
  }
  if (o.Project.empty()) {
    // The metadata service is asked only when no project was given.
    auto p = platform::metadata::ProjectID();
    if (!p.ok()) return absl::UnavailableError(absl::StrCat("metadata.ProjectID: ", p.status().message()));
    o.Project = *p;
  }
  std::shared_ptr<platform::kubeapi::ClusterService> svc = o.Service;
  if (!svc) svc = platform::kubeapi::DefaultClusterService();
  // There may be no default service either, hence the second null check.
  if (!svc) return absl::UnavailableError("could not create client for QKE: no cluster service");

  platform::kubeapi::Cluster cluster;
  if (!o.Zone.empty()) {
    auto c = svc->GetCluster(ctx, o.Project, o.Zone, clusterName);
    if (!c.ok()) {
      // Whatever code the service returned, the caller sees NotFound; the original message
      // survives only as text.
      return absl::NotFoundError(absl::StrCat("cluster ", rt::Quote(clusterName), " could not be found in project ",
                                              rt::Quote(o.Project), ", zone ", rt::Quote(o.Zone), ": ",
                                              c.status().message()));
    }
    cluster = *c;
  } else {
    auto list = svc->ListClusters(ctx, o.Project, "-");
    if (!list.ok()) return list.status();
    // A partial list cannot be relied on: a name that is absent might be in a missing zone, and a
    // single match might not be the only one.
    if (!list->MissingZones.empty()) {
      return absl::UnavailableError(absl::StrCat("QKE cluster list response contains missing zones: [",
                                                 absl::StrJoin(list->MissingZones, " "), "]"));
    }
    // cluster ends up as the last match, which is used only when n is 1. A name registered in both
    // zone-a and zone-b gives n = 2 and is refused as ambiguous.
    int n = 0;
    for (const auto& c : list->Clusters) {
      if (c.Name != clusterName) continue;
      ++n;
      cluster = c;
    }
    if (n == 0) return absl::NotFoundError(absl::StrCat("cluster ", rt::Quote(clusterName), " not found in any zone"));
    if (n > 1) {
      return absl::FailedPreconditionError(absl::StrCat(
          "cluster ", rt::Quote(clusterName), " is ambiguous without using qke.OptZone to specify a zone"));
    }
  }

  std::string cert, key, ca;
  // The order decides which error is reported when several fields are bad: client certificate,
  // then key, then CA.
  if (auto s = Decode("client cert", cluster.Auth.ClientCertificate, &cert); !s.ok()) return s;
  if (auto s = Decode("client key", cluster.Auth.ClientKey, &key); !s.ok()) return s;
  if (auto s = Decode("cluster cert", cluster.Auth.ClusterCaCertificate, &ca); !s.ok()) return s;
  auto pair = rt::tls::LoadX509KeyPair(cert, key);
  if (!pair.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("x509 client key pair could not be generated: ", pair.status().message()));
  }
  rt::http::ClientOptions ho;
  ho.tls.certificates = {*pair};
  ho.tls.root_cas_pem = CertBlocks(ca);
  if (ho.tls.root_cas_pem.empty()) ho.tls.root_cas_pem = ca;  // verification then fails, as it should
  auto hc = std::make_shared<rt::http::Client>(ho);
  // Creation only parses the URL, so a CA that does not match the server shows up at the first
  // request, not here.
  auto kc = kubernetes::NewClient("https://" + cluster.Endpoint, hc, o.Client);
  if (!kc.ok()) {
    return absl::InvalidArgumentError(
        absl::StrCat("kubernetes HTTP client could not be created: ", kc.status().message()));
  }
  return kc;
}

}  // namespace qke
