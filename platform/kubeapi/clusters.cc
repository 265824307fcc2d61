/*
 * Keeps cluster records as JSON files in a tree of project and zone directories and reads them
 * back as Cluster values. The field tables tie JSON keys to struct members for both parsing and
 * writing. Listing walks the directory names and sends each candidate through GetCluster, so the
 * name checks and the defaults live in one place. The object itself holds only the root path; the
 * files are the shared state.
 */
#include "platform/kubeapi/clusters.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "platform/datadir.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace platform::kubeapi {

RT_JSON_RECORD(MasterAuth, Field("clientCertificate", &R::ClientCertificate),
               Field("clientKey", &R::ClientKey), Field("clusterCaCertificate", &R::ClusterCaCertificate));
RT_JSON_RECORD(Cluster, Field("name", &R::Name), Field("zone", &R::Zone), Field("endpoint", &R::Endpoint),
               Field("masterAuth", &R::Auth));

namespace {

settings::Setting kDir("qke.dir", "", "directory of the cluster records of the cluster service (default: <data dir>/qke)");


// Names of projects, zones and clusters become path parts: no separators.
absl::Status CheckPart(const std::string& what, const std::string& v) {
  // Refusing "/", "." and ".." keeps the joined path at the depth its caller built:
  // "us-central1-f" passes, "a/b" does not.
  if (v.empty() || v == "." || v == ".." || absl::StrContains(v, "/")) {
    return absl::InvalidArgumentError(absl::StrCat("invalid ", what, " ", rt::Quote(v)));
  }
  return absl::OkStatus();
}

}  // namespace

DirClusterService::DirClusterService(std::string dir)
    : dir_(dir.empty() ? platform::DataPath(kDir.Get(), "qke") : std::move(dir)) {}

absl::StatusOr<Cluster> DirClusterService::GetCluster(const rt::Context& ctx, const std::string& project,
                                                      const std::string& zone, const std::string& name) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(CheckPart("project", project));
  RT_RETURN_IF_ERROR(CheckPart("zone", zone));
  RT_RETURN_IF_ERROR(CheckPart("cluster", name));
  auto text = rt::ReadFile(absl::StrCat(dir_, "/", project, "/", zone, "/", name, ".json"));
  // Whatever made the read fail, the caller gets NotFound, worded like the public API's 404.
  if (!text.ok()) {
    return absl::NotFoundError(absl::StrCat("googleapi: Error 404: Not found: projects/", project, "/zones/", zone,
                                            "/clusters/", name, "."));
  }
  Cluster c;
  RT_RETURN_IF_ERROR(rt::json::Unmarshal(*text, &c));
  // A record may leave out its zone or name; the path it was found under supplies them.
  if (c.Zone.empty()) c.Zone = zone;
  if (c.Name.empty()) c.Name = name;
  return c;
}

absl::StatusOr<ClusterList> DirClusterService::ListClusters(const rt::Context& ctx, const std::string& project,
                                                            const std::string& zone) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(CheckPart("project", project));
  ClusterList out;
  // "-" expands to the names found in the project's directory; another value is searched as a
  // single zone.
  std::vector<std::string> zones = zone == "-" ? platform::DirNames(dir_ + "/" + project) : std::vector<std::string>{zone};
  for (const auto& z : zones) {
    for (const auto& f : platform::DirNames(absl::StrCat(dir_, "/", project, "/", z))) {
      if (!absl::EndsWith(f, ".json")) continue;
      // Dropping the 5 characters of ".json" turns "tasklings.json" into "tasklings". A record
      // that fails to load is left out and the listing goes on.
      auto c = GetCluster(ctx, project, z, f.substr(0, f.size() - 5));
      if (c.ok()) out.Clusters.push_back(*c);
    }
  }
  return out;
}

absl::Status DirClusterService::Put(const std::string& project, const Cluster& c) {
  RT_RETURN_IF_ERROR(CheckPart("project", project));
  RT_RETURN_IF_ERROR(CheckPart("zone", c.Zone));
  RT_RETURN_IF_ERROR(CheckPart("cluster", c.Name));
  const std::string d = absl::StrCat(dir_, "/", project, "/", c.Zone);
  // Records carry a client key, hence owner-only modes on the directory (0700) and the file
  // (0600).
  RT_RETURN_IF_ERROR(platform::MakeDirs(d, 0700));
  return rt::WriteFileAtomic(d + "/" + c.Name + ".json", rt::json::Marshal(c), 0600);
}

absl::Status DirClusterService::Remove(const std::string& project, const std::string& zone,
                                       const std::string& name) {
  RT_RETURN_IF_ERROR(CheckPart("project", project));
  RT_RETURN_IF_ERROR(CheckPart("zone", zone));
  RT_RETURN_IF_ERROR(CheckPart("cluster", name));
  return rt::RemoveAll(absl::StrCat(dir_, "/", project, "/", zone, "/", name, ".json"));
}

std::shared_ptr<ClusterService> DefaultClusterService() { return std::make_shared<DirClusterService>(); }

}  // namespace platform::kubeapi
