#include "corpex/corpexd/corpexapi/corpexapi.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <map>
#include <utility>

#include "absl/strings/match.h"
#include "corpex/corpexd/apipb/api.grpc.pb.h"
#include "corpex/corpexd/corpexapi/version/version.h"
#include "corpex/corpus.h"
#include "corpex/gerrit.h"
#include "corpex/git.h"
#include "settings/settings.h"

namespace corpexapi {

namespace {

// The corpus read lock for the length of a call.
class ReadLock {
 public:
  explicit ReadLock(corpex::Corpus& c) : c_(c) { c_.RLock(); }
  ~ReadLock() { c_.RUnlock(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  corpex::Corpus& c_;
};

// The project's repository host, under which the corpus keys its review projects.
std::string RepoHost() { return settings::Get("corpex.zu_git_host"); }

}  // namespace

absl::StatusOr<apipb::HasAncestorResponse> HasAncestor(corpex::Corpus& c, const apipb::HasAncestorRequest& req) {
  if (req.commit().size() != 40) return absl::UnknownError("invalid Commit");
  if (req.ancestor().size() != 40) return absl::UnknownError("invalid Ancestor");
  ReadLock l(c);
  apipb::HasAncestorResponse res;
  const corpex::GitCommit* commit = c.GitCommit(req.commit());
  if (commit == nullptr) {
    res.set_unknown_commit(true);
    return res;
  }
  const corpex::GitCommit* ancestor = c.GitCommit(req.ancestor());
  if (ancestor == nullptr) return res;
  res.set_has_ancestor(commit->HasAncestor(*ancestor));
  return res;
}

absl::StatusOr<apipb::GetRefResponse> GetRef(corpex::Corpus& c, const apipb::GetRefRequest& req) {
  ReadLock l(c);
  corpex::Gerrit* g = c.Gerrit();
  corpex::GerritProject* p =
      g ? g->Project(corpex::normalizeGerritServer(req.gerrit_server()), req.gerrit_project()) : nullptr;
  if (p == nullptr) return absl::UnknownError("unknown gerrit project");
  apipb::GetRefResponse res;
  corpex::GitHash h = p->Ref(req.ref());
  if (!h.empty()) res.set_value(h.String());
  return res;
}

absl::StatusOr<std::vector<apipb::ZuRelease>> SupportedZuReleases(const RefLister& refs) {
  struct Tag {
    int32_t patch = 0;
    std::string name, commit;
  };
  struct Branch {
    std::string name, commit;
  };
  using Line = std::pair<int32_t, int32_t>;
  std::map<Line, Tag> tags;
  std::map<Line, Branch> branches;
  absl::Status st = refs([&](const std::string& ref, const corpex::GitHash& h) -> absl::Status {
    if (absl::StartsWith(ref, "refs/tags/zu")) {
      std::string name = ref.substr(sizeof("refs/tags/") - 1);
      version::TagNumbers v = version::ParseTag(name);
      if (!v.ok) return absl::OkStatus();
      Line line{static_cast<int32_t>(v.major), static_cast<int32_t>(v.minor)};
      auto it = tags.find(line);
      if (it == tags.end() || it->second.patch < static_cast<int32_t>(v.patch)) {
        tags[line] = Tag{static_cast<int32_t>(v.patch), name, h.String()};
      }
    } else if (absl::StartsWith(ref, "refs/heads/release-branch.zu")) {
      std::string name = ref.substr(sizeof("refs/heads/") - 1);
      version::BranchNumbers v = version::ParseReleaseBranch(name);
      if (!v.ok) return absl::OkStatus();
      branches[{static_cast<int32_t>(v.major), static_cast<int32_t>(v.minor)}] = Branch{name, h.String()};
    }
    return absl::OkStatus();
  });
  if (!st.ok()) return st;
  std::vector<apipb::ZuRelease> out;
  for (const auto& [line, tag] : tags) {
    auto b = branches.find(line);
    if (b == branches.end()) continue;
    apipb::ZuRelease r;
    r.set_major(line.first);
    r.set_minor(line.second);
    r.set_patch(tag.patch);
    r.set_tag_name(tag.name);
    r.set_tag_commit(tag.commit);
    r.set_branch_name(b->second.name);
    r.set_branch_commit(b->second.commit);
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const apipb::ZuRelease& a, const apipb::ZuRelease& b) {
    if (a.major() != b.major()) return a.major() > b.major();
    if (a.minor() != b.minor()) return a.minor() > b.minor();
    return a.patch() > b.patch();
  });
  if (out.size() < 2) return absl::UnknownError("there was a problem finding supported Zu releases");
  out.resize(2);
  return out;
}

absl::StatusOr<apipb::ListZuReleasesResponse> ListZuReleases(corpex::Corpus& c,
                                                             const apipb::ListZuReleasesRequest&) {
  ReadLock l(c);
  corpex::Gerrit* g = c.Gerrit();
  corpex::GerritProject* p = g ? g->Project(RepoHost(), "zu") : nullptr;
  RefLister refs = [p](const std::function<absl::Status(const std::string&, const corpex::GitHash&)>& fn) {
    return p ? p->ForeachNonChangeRef(fn) : absl::OkStatus();
  };
  auto rel = SupportedZuReleases(refs);
  if (!rel.ok()) return rel.status();
  apipb::ListZuReleasesResponse res;
  for (auto& r : *rel) *res.add_releases() = std::move(r);
  return res;
}

namespace {

template <typename Res>
grpc::Status Answer(const absl::StatusOr<Res>& got, Res* out) {
  if (!got.ok()) {
    return grpc::Status(static_cast<grpc::StatusCode>(got.status().code()), std::string(got.status().message()));
  }
  *out = *got;
  return grpc::Status::OK;
}

class Service final : public apipb::CorpexService::Service {
 public:
  explicit Service(corpex::Corpus* c) : c_(c) {}
  grpc::Status HasAncestor(grpc::ServerContext*, const apipb::HasAncestorRequest* req,
                           apipb::HasAncestorResponse* res) override {
    return Answer(corpexapi::HasAncestor(*c_, *req), res);
  }
  grpc::Status GetRef(grpc::ServerContext*, const apipb::GetRefRequest* req, apipb::GetRefResponse* res) override {
    return Answer(corpexapi::GetRef(*c_, *req), res);
  }
  grpc::Status ListZuReleases(grpc::ServerContext*, const apipb::ListZuReleasesRequest* req,
                              apipb::ListZuReleasesResponse* res) override {
    return Answer(corpexapi::ListZuReleases(*c_, *req), res);
  }

 private:
  corpex::Corpus* c_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewService(corpex::Corpus* c) { return std::make_unique<Service>(c); }

}  // namespace corpexapi
