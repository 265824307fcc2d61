// Upload mode of release: publishes finished archives (local files, or
// objects such as qs://bucket/zu1.15.2/zu1.15.2.linux-amd64.tar.gz and
// listings qs://bucket/zu1.15.2/...) to the public release bucket, each with
// a ".sha256" companion, waits until the download host serves every new
// object, and registers each archive with the download site.
//
//   release::UploadOptions o{.store = store, .user = "gopher"};
//   absl::Status s = release::upload(ctx, o, {"zu1.15.2.src.tar.gz"});
#ifndef ZU_CMD_RELEASE_UPLOAD_H_
#define ZU_CMD_RELEASE_UPLOAD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/objstore/objstore.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace release {

struct UploadOptions {
  // The object store; null: the one the settings choose.
  std::shared_ptr<platform::objstore::Client> store{};
  std::string user{};             // -user: the download site's user and the token file's
  std::string edgeKickCommand{};  // -edge_kick_command
  rt::Clock* clock = nullptr;     // the waits for the edge cache; null: the real clock
};

// The download site's record of one archive (JSON keys in this order).
struct File {
  std::string Filename;
  std::string OS;
  std::string Arch;
  std::string Version;
  std::string ChecksumSHA256;
  int64_t Size = 0;
  std::string Kind;
};

absl::Status upload(const rt::Context& ctx, const UploadOptions& o, const std::vector<std::string>& args);

absl::StatusOr<std::vector<std::string>> expandFiles(const rt::Context& ctx, platform::objstore::Client& c,
                                                     const std::vector<std::string>& args);
// Bucket and object path of "qs://bucket/object"; an error without an object.
absl::StatusOr<std::pair<std::string, std::string>> qcsParts(const std::string& name);
std::vector<std::string> chooseBestFiles(const std::vector<std::string>& names);
// The record of an archive name ("" kind: not an archive that gets one).
absl::StatusOr<File> fileRecord(const std::string& base, const std::string& sha256, int64_t size);
absl::Status waitForEdgeCache(const rt::Context& ctx, const UploadOptions& o, const std::vector<std::string>& names);
absl::Status updateSite(const rt::Context& ctx, const UploadOptions& o, const File& f);
std::string FileJSON(const File& f);
// %+v of the record.
std::string FormatFile(const File& f);

// The access list of every object of the release bucket.
std::vector<platform::objstore::ACLRule> publicACL();
// The release bucket, the download host's and site's base URLs.
std::string ReleaseBucket();
std::string DownloadHost();
std::string DownloadSite();

}  // namespace release

#endif  // ZU_CMD_RELEASE_UPLOAD_H_
