// The object store: buckets of named objects with their attributes (size,
// MD5, times, content type, a public-read flag), streamed writes that
// replace an object atomically, whole and ranged reads, listing by prefix
// (with an optional delimiter), copy and delete.
//
// Client is the interface the programs use; the embedded backend keeps each
// bucket as a directory under a data directory and is the default, chosen
// by the setting "objstore.backend". A missing bucket or object is NotFound
// (ObjectNotExistError()). Public objects of the embedded backend can be
// served over HTTP(S) by the handler of objstore/server.h.
//
// Clients are safe for use by many tasks at once, and several processes may
// share one data directory.
#ifndef ZU_PLATFORM_OBJSTORE_OBJSTORE_H_
#define ZU_PLATFORM_OBJSTORE_OBJSTORE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "runtime/context.h"
#include "runtime/io.h"

namespace platform::objstore {

// One rule of an object's access list: an entity ("allUsers",
// "project-owners-<project>", "user-<mail>") and its role ("READER",
// "WRITER", "OWNER").
struct ACLRule {
  std::string entity;
  std::string role;
  bool operator==(const ACLRule&) const = default;
};

// The rule that makes an object readable by everybody.
inline constexpr char kAllUsers[] = "allUsers";
inline constexpr char kReader[] = "READER";

struct ObjectAttrs {
  std::string bucket;
  std::string name;
  int64_t size = 0;
  std::string md5;  // 16 raw bytes
  std::string etag;  // the MD5 as 32 lower-case hex digits
  std::string content_type;
  std::string content_encoding;
  std::string cache_control;
  bool public_read = false;  // readable by everybody ("allUsers" reader)
  std::vector<ACLRule> acl;  // the access list as written
  int64_t generation = 0;    // changes with every write of the object
  absl::Time created;        // when this generation was written
  absl::Time updated;        // last change of data or attributes
  // Set, alone, on the entries of a delimiter listing that stand for a
  // group of names ("dir/").
  std::string prefix;
};

struct WriterOptions {
  std::string content_type{};
  std::string content_encoding{};
  std::string cache_control{};
  bool public_read = false;
  // The object's access list; an "allUsers" READER rule in it makes the
  // object public as public_read does.
  std::vector<ACLRule> acl{};
};

struct ListQuery {
  std::string prefix;     // only names that begin with it
  std::string delimiter;  // when set, names with it after the prefix fold into one prefix entry
};

// A writer of one new object version. The object (with its new attributes)
// appears, replacing any earlier one, only when Close returns OK; an error,
// a cancelled context or destroying the writer without Close leaves the
// store as it was.
class ObjectWriter : public rt::WriteCloser {
 public:
  // The attributes of the stored object; valid after a successful Close.
  virtual const ObjectAttrs& Attrs() const = 0;
};

class Client {
 public:
  virtual ~Client() = default;

  virtual absl::StatusOr<std::unique_ptr<ObjectWriter>> NewWriter(const rt::Context& ctx, const std::string& bucket,
                                                                  const std::string& name,
                                                                  const WriterOptions& opts = {}) = 0;
  // Reads length bytes from offset (length < 0: to the end; offset < 0: the
  // last -offset bytes). An offset past the end is OutOfRange. The reader
  // sees the version that was current when it was opened.
  virtual absl::StatusOr<std::unique_ptr<rt::ReadCloser>> NewRangeReader(const rt::Context& ctx,
                                                                         const std::string& bucket,
                                                                         const std::string& name, int64_t offset,
                                                                         int64_t length) = 0;
  absl::StatusOr<std::unique_ptr<rt::ReadCloser>> NewReader(const rt::Context& ctx, const std::string& bucket,
                                                            const std::string& name) {
    return NewRangeReader(ctx, bucket, name, 0, -1);
  }
  virtual absl::StatusOr<ObjectAttrs> Attrs(const rt::Context& ctx, const std::string& bucket,
                                            const std::string& name) = 0;
  // Changes the public-read flag.
  virtual absl::StatusOr<ObjectAttrs> SetPublic(const rt::Context& ctx, const std::string& bucket,
                                                const std::string& name, bool public_read) = 0;
  // NotFound when the object does not exist.
  virtual absl::Status Delete(const rt::Context& ctx, const std::string& bucket, const std::string& name) = 0;
  // Objects in name order (prefix entries among them for a delimiter query).
  virtual absl::StatusOr<std::vector<ObjectAttrs>> List(const rt::Context& ctx, const std::string& bucket,
                                                        const ListQuery& q = {}) = 0;
  // Copies an object inside the store; the copy takes opts' attributes.
  virtual absl::StatusOr<ObjectAttrs> Copy(const rt::Context& ctx, const std::string& src_bucket,
                                           const std::string& src_name, const std::string& dst_bucket,
                                           const std::string& dst_name, const WriterOptions& opts = {}) = 0;
};

// "objstore: object doesn't exist", code NotFound.
absl::Status ObjectNotExistError();
// "objstore: bucket doesn't exist", code NotFound.
absl::Status BucketNotExistError();

// Bucket names: 1 to 222 of a-z, 0-9, '-', '_', '.', starting and ending
// with a letter or digit. Object names: 1 to 1024 bytes, no NUL, no line
// breaks.
absl::Status ValidateBucketName(const std::string& bucket);
absl::Status ValidateObjectName(const std::string& name);

// The embedded backend under dir (created when missing). A bucket comes to
// exist with its first object.
absl::StatusOr<std::shared_ptr<Client>> OpenLocal(const std::string& dir);

// The client chosen by the settings "objstore.backend" ("local", the
// default) and "objstore.dir" (empty: <data dir>/objstore).
absl::StatusOr<std::shared_ptr<Client>> NewClient(const rt::Context& ctx);

// The data directory NewClient uses for the embedded backend.
std::string LocalDir();

}  // namespace platform::objstore

#endif  // ZU_PLATFORM_OBJSTORE_OBJSTORE_H_
