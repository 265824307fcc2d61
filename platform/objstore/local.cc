// The embedded object store.
//
// Layout under the data directory: one directory per bucket; in it, per
// object, "<h>.meta" (its attributes as JSON, the object name included) and
// "<h>.<generation>" (its bytes), where h is the SHA-256 of the name in hex.
// A write streams into a temporary file, then renames it to its generation
// and the new attributes over "<h>.meta" under the bucket's lock file, and
// finally removes the old generation; readers open the generation that the
// attributes name, so they never see a half-written object.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "platform/datadir.h"
#include "platform/objstore/objstore.h"
#include "runtime/digest.h"
#include "runtime/hex.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/status.h"

namespace platform::objstore {
namespace {


// Keeps objects as plain files and hands out streaming readers and writers over them. NewWriter
// opens a temporary file, LocalWriter feeds it while hashing and counting the bytes, and Close
// passes it to Commit, which publishes it as a new generation; until then the object's earlier
// version stays current. Commit, SetPublic and Delete each read and change the attributes under
// one BucketLock, so their updates do not overwrite each other. Reads take no lock: they follow
// the generation named by the attributes and try again if it has just been replaced.
absl::Status Errno(const std::string& what) {
  int e = errno;
  std::string msg = absl::StrCat("objstore: ", what, ": ", std::strerror(e));
  if (e == ENOENT) return absl::NotFoundError(msg);
  return absl::InternalError(msg);
}

// Hashing turns a name of any length, slashes included, into 64 hex digits, so a bucket is one
// flat directory. The name cannot be recovered from the file name, which is why the attributes
// store it.
std::string NameHash(const std::string& name) { return rt::DigestHex(rt::DigestKind::kSHA256, name); }

// Returns the clock in microseconds, pushed past the last value handed out: with last at 1000 and
// the clock at 1000 or earlier, the result is 1001. Values therefore rise strictly within this
// process only; Commit covers generations written by other processes.
int64_t NewGeneration() {
  static std::atomic<int64_t> last{0};
  int64_t now = absl::ToUnixMicros(absl::Now());
  int64_t prev = last.load();
  while (true) {
    int64_t next = std::max(now, prev + 1);
    // A failed exchange loads the current value into prev, so the next round computes from what
    // the other thread stored.
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

// The generator is per thread and needs no lock. The process id keeps names of different processes
// apart, and O_EXCL in NewWriter turns a remaining clash into an error instead of a shared file.
std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  return absl::StrCat(getpid(), "-", absl::Hex(rng()));
}

// The stored attributes, members in ascending name order as the files
// have them, not HTML-escaped; times in Unix microseconds.
struct StoredRule {
  std::string entity, role;
};
RT_JSON_RECORD(StoredRule, Field("entity", &R::entity), Field("role", &R::role));

struct StoredAttrs {
  std::vector<StoredRule> acl;
  std::string cache_control, content_encoding, content_type;
  int64_t created = 0, generation = 0;
  std::string md5, name;
  bool public_read = false;
  int64_t size = 0, updated = 0;
};
// The strings are the member names on disk, so renaming one stops existing files from filling that
// field. Note that public_read is stored as "public", and that an empty acl is left out.
RT_JSON_RECORD(StoredAttrs, Field("acl", &R::acl, rt::json::kOmitEmpty), Field("cache_control", &R::cache_control),
               Field("content_encoding", &R::content_encoding), Field("content_type", &R::content_type),
               Field("created", &R::created), Field("generation", &R::generation), Field("md5", &R::md5),
               Field("name", &R::name), Field("public", &R::public_read), Field("size", &R::size),
               Field("updated", &R::updated));

std::string AttrsToJSON(const ObjectAttrs& a) {
  std::vector<StoredRule> acl;
  for (const ACLRule& r : a.acl) acl.push_back({r.entity, r.role});
  StoredAttrs s{acl, a.cache_control, a.content_encoding, a.content_type, absl::ToUnixMicros(a.created), a.generation,
                rt::HexEncode(a.md5), a.name, a.public_read, a.size, absl::ToUnixMicros(a.updated)};
  return rt::json::Marshal(s, /*html_safe=*/false);
}

// The bucket is not in the stored text, so the caller supplies it. Text that does not parse is
// reported as DataLoss, which callers can tell apart from a missing object.
absl::StatusOr<ObjectAttrs> AttrsFromJSON(const std::string& bucket, const std::string& text) {
  StoredAttrs s;
  if (absl::Status st = rt::json::Unmarshal(text, &s); !st.ok()) {
    return absl::DataLossError(absl::StrCat("objstore: corrupt attributes in bucket ", bucket, ": ", st.message()));
  }
  ObjectAttrs a;
  a.bucket = bucket;
  a.name = std::move(s.name);
  a.size = s.size;
  // The stored hex serves as the etag unchanged. The raw digest is then decoded from a.etag, since
  // s.md5 has been moved from.
  a.etag = std::move(s.md5);
  a.md5 = absl::HexStringToBytes(a.etag);
  a.content_type = std::move(s.content_type);
  a.content_encoding = std::move(s.content_encoding);
  a.cache_control = std::move(s.cache_control);
  a.public_read = s.public_read;
  for (StoredRule& r : s.acl) a.acl.push_back({std::move(r.entity), std::move(r.role)});
  a.generation = s.generation;
  a.created = absl::FromUnixMicros(s.created);
  a.updated = absl::FromUnixMicros(s.updated);
  return a;
}

absl::StatusOr<std::string> ReadSmallFile(const std::string& path) {
  return rt::Prefix("objstore", rt::ReadFile(path));
}

// Writes a small file under a temporary name and renames it over path.
absl::Status ReplaceFile(const std::string& path, const std::string& data) {
  return rt::Prefix("objstore", rt::WriteFileAtomic(path, data, 0600));
}

// Holds the bucket's lock file (flock) while attributes change.
class BucketLock {
 public:
  // A constructor cannot return an error, so callers must check status() before touching the
  // attributes. Each instance opens the file anew, and flock belongs to that open, so threads of
  // one process exclude each other too. Taking a second lock on the same bucket while holding one
  // would block forever.
  explicit BucketLock(const std::string& dir) {
    std::string p = dir + "/.lock";
    fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      status_ = Errno("open " + p);
      return;
    }
    // A signal can interrupt the wait; only other errors give up.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        status_ = Errno("lock " + p);
        return;
      }
    }
  }
  ~BucketLock() {
    // Closing the descriptor releases the lock. The file itself stays, because removing it would
    // let a later caller lock a new file while someone still holds the old one.
    if (fd_ >= 0) ::close(fd_);
  }
  const absl::Status& status() const { return status_; }

 private:
  int fd_ = -1;
  absl::Status status_;
};

class LocalStore;

class FileReader : public rt::ReadCloser {
 public:
  // left is the number of bytes still to deliver; a negative value means no limit.
  FileReader(std::unique_ptr<rt::File> f, int64_t left) : f_(std::move(f)), left_(left) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    if (f_ == nullptr) return absl::FailedPreconditionError("objstore: read of closed reader");
    if (left_ == 0 || n == 0) return 0;
    size_t want = left_ > 0 ? std::min<int64_t>(static_cast<int64_t>(n), left_) : n;
    RT_ASSIGN_OR_RETURN(size_t r, rt::Prefix("objstore", f_->Read(buf, want)));
    if (left_ > 0) left_ -= static_cast<int64_t>(r);
    // The file ended before the promised bytes were delivered. Returning 0 would look like a
    // normal end, so a truncated object is reported as an error.
    if (r == 0 && left_ > 0) return rt::UnexpectedEOFError();
    return r;
  }
  absl::Status Close() override {
    f_.reset();
    return absl::OkStatus();
  }

 private:
  std::unique_ptr<rt::File> f_;
  int64_t left_;
};

class LocalWriter : public ObjectWriter {
 public:
  LocalWriter(std::shared_ptr<LocalStore> store, rt::Context ctx, std::string bucket, std::string name, WriterOptions opts,
              std::string dir, std::unique_ptr<rt::File> f)
      : store_(std::move(store)), ctx_(std::move(ctx)), bucket_(std::move(bucket)), name_(std::move(name)),
        opts_(std::move(opts)), dir_(std::move(dir)), tmp_(f->path()), f_(std::move(f)) {}
  ~LocalWriter() override {
    // A non-null f_ means the writer was neither closed nor failed, so its temporary file is
    // abandoned. After a successful Close the file has been renamed and there is nothing to
    // remove.
    if (f_ != nullptr) {
      f_.reset();
      ::unlink(tmp_.c_str());
    }
  }
  absl::Status Write(std::string_view data) override {
    if (f_ == nullptr) return absl::FailedPreconditionError("objstore: write to closed writer");
    if (absl::Status s = ctx_.Err(); !s.ok()) return Fail(s);
    if (absl::Status s = f_->Write(data); !s.ok()) return Fail(rt::Prefix("objstore", s));
    // Hash and size advance only after the file accepted the data, so at Close they describe the
    // bytes written.
    if (absl::Status s = md5_.Write(data); !s.ok()) return Fail(s);
    size_ += static_cast<int64_t>(data.size());
    return absl::OkStatus();
  }
  absl::Status Close() override;
  const ObjectAttrs& Attrs() const override { return attrs_; }

 private:
  // Drops the temporary file and passes the error on. With f_ null, later calls to Write and Close
  // fail with FailedPrecondition, so a partly written object can never be committed.
  absl::Status Fail(absl::Status s) {
    if (f_ != nullptr) {
      f_.reset();
      ::unlink(tmp_.c_str());
    }
    return s;
  }

  std::shared_ptr<LocalStore> store_;  // the writer may outlive the caller's client
  rt::Context ctx_;
  std::string bucket_, name_;
  WriterOptions opts_;
  // tmp_ must stay declared before f_: members are initialised in declaration order, and tmp_ is
  // read from f->path() before f is moved away.
  std::string dir_, tmp_;
  std::unique_ptr<rt::File> f_;  // the temporary file; null once closed or failed
  rt::Hasher md5_{rt::DigestKind::kMD5};
  int64_t size_ = 0;
  ObjectAttrs attrs_;
};

class LocalStore : public Client, public std::enable_shared_from_this<LocalStore> {
 public:
  explicit LocalStore(std::string dir) : dir_(std::move(dir)) {}

  std::string BucketDir(const std::string& bucket) const { return absl::StrCat(dir_, "/", bucket); }
  std::string MetaPath(const std::string& bucket, const std::string& name) const {
    return absl::StrCat(BucketDir(bucket), "/", NameHash(name), ".meta");
  }
  std::string DataPath(const std::string& bucket, const std::string& name, int64_t gen) const {
    return absl::StrCat(BucketDir(bucket), "/", NameHash(name), ".", gen);
  }

  absl::StatusOr<std::unique_ptr<ObjectWriter>> NewWriter(const rt::Context& ctx, const std::string& bucket,
                                                          const std::string& name,
                                                          const WriterOptions& opts) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(ValidateBucketName(bucket));
    RT_RETURN_IF_ERROR(ValidateObjectName(name));
    std::string dir = BucketDir(bucket);
    // Writing creates the bucket when needed; the other operations report a missing one.
    RT_RETURN_IF_ERROR(MakeDirs(dir, 0700));
    // The temporary file lies in the bucket's own directory so that the rename in Commit stays
    // within one file system, and its leading dot hides it from List.
    std::string tmp = absl::StrCat(dir, "/.tmp.", RandomSuffix());
    RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f,
                        rt::Prefix("objstore", rt::File::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600)));
    return std::unique_ptr<ObjectWriter>(new LocalWriter(shared_from_this(), ctx, bucket, name, opts, dir, std::move(f)));
  }

  // Takes no lock, so it can be called with or without the bucket's lock held. When the attributes
  // are missing, a stat of the directory decides whether the bucket or the object is reported as
  // absent.
  absl::StatusOr<ObjectAttrs> ReadAttrs(const std::string& bucket, const std::string& name) {
    RT_RETURN_IF_ERROR(ValidateBucketName(bucket));
    RT_RETURN_IF_ERROR(ValidateObjectName(name));
    auto text = ReadSmallFile(MetaPath(bucket, name));
    if (!text.ok()) {
      if (!absl::IsNotFound(text.status())) return text.status();
      struct stat st;
      if (::stat(BucketDir(bucket).c_str(), &st) != 0) return BucketNotExistError();
      return ObjectNotExistError();
    }
    RT_ASSIGN_OR_RETURN(ObjectAttrs a, AttrsFromJSON(bucket, *text));
    if (a.name != name) return absl::DataLossError("objstore: attributes name another object");
    return a;
  }

  absl::StatusOr<std::unique_ptr<rt::ReadCloser>> NewRangeReader(const rt::Context& ctx, const std::string& bucket,
                                                                 const std::string& name, int64_t offset,
                                                                 int64_t length) override {
    // A concurrent write may remove the generation between reading the
    // attributes and opening it; the new attributes are then current.
    for (int attempt = 0;; attempt++) {
      RT_RETURN_IF_ERROR(ctx.Err());
      RT_ASSIGN_OR_RETURN(ObjectAttrs a, ReadAttrs(bucket, name));
      std::string path = DataPath(bucket, name, a.generation);
      auto f = rt::File::Open(path);
      if (!f.ok()) {
        // Gives up after 21 tries (attempt 0 to 20), so an object whose data file is really gone
        // returns an error instead of looping forever.
        if (absl::IsNotFound(f.status()) && attempt < 20) continue;
        return rt::Prefix("objstore", f.status());
      }
      int64_t start = offset;
      // A negative offset counts from the end: with size 10, -3 starts at 7, and -20 is clamped to
      // 0. An offset equal to the size is allowed and gives an empty reader; 11 is out of range.
      if (start < 0) start = std::max<int64_t>(0, a.size + start);
      if (start > a.size) {
        return absl::OutOfRangeError(absl::StrCat("objstore: offset ", offset, " past the end of ", name));
      }
      // A negative length means up to the end, and a long one is cut: size 10, offset 4 and length
      // 100 leave 6 bytes.
      int64_t left = a.size - start;
      if (length >= 0 && length < left) left = length;
      if (start > 0 && ::lseek((*f)->fd(), start, SEEK_SET) < 0) return Errno("seek " + path);
      return std::unique_ptr<rt::ReadCloser>(new FileReader(std::move(*f), left));
    }
  }

  absl::StatusOr<ObjectAttrs> Attrs(const rt::Context& ctx, const std::string& bucket,
                                    const std::string& name) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    return ReadAttrs(bucket, name);
  }

  absl::StatusOr<ObjectAttrs> SetPublic(const rt::Context& ctx, const std::string& bucket, const std::string& name,
                                        bool public_read) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(ValidateBucketName(bucket));
    RT_RETURN_IF_ERROR(ValidateObjectName(name));
    std::string dir = BucketDir(bucket);
    struct stat st;
    // Checked before locking, because opening the lock file in a missing directory would give a
    // general not-found error instead of the bucket one.
    if (::stat(dir.c_str(), &st) != 0) return BucketNotExistError();
    BucketLock lock(dir);
    RT_RETURN_IF_ERROR(lock.status());
    RT_ASSIGN_OR_RETURN(ObjectAttrs a, ReadAttrs(bucket, name));
    a.public_read = public_read;
    // Removing the rule first keeps repeated calls from adding it twice. It is put back only
    // beside other rules; an empty list stays empty and the public_read flag alone carries the
    // setting. The generation does not change, since the bytes stay the same.
    std::erase(a.acl, ACLRule{kAllUsers, kReader});
    if (public_read && !a.acl.empty()) a.acl.push_back({kAllUsers, kReader});
    a.updated = absl::Now();
    RT_RETURN_IF_ERROR(ReplaceFile(MetaPath(bucket, name), AttrsToJSON(a)));
    return a;
  }

  absl::Status Delete(const rt::Context& ctx, const std::string& bucket, const std::string& name) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(ValidateBucketName(bucket));
    RT_RETURN_IF_ERROR(ValidateObjectName(name));
    std::string dir = BucketDir(bucket);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return BucketNotExistError();
    BucketLock lock(dir);
    RT_RETURN_IF_ERROR(lock.status());
    RT_ASSIGN_OR_RETURN(ObjectAttrs a, ReadAttrs(bucket, name));
    // The attributes go first, because they are what makes the object exist. If removing the bytes
    // fails, only a file that no attributes name is left behind.
    if (::unlink(MetaPath(bucket, name).c_str()) != 0) return Errno("delete");
    ::unlink(DataPath(bucket, name, a.generation).c_str());
    return absl::OkStatus();
  }

  absl::StatusOr<std::vector<ObjectAttrs>> List(const rt::Context& ctx, const std::string& bucket,
                                                const ListQuery& q) override {
    RT_RETURN_IF_ERROR(ctx.Err());
    RT_RETURN_IF_ERROR(ValidateBucketName(bucket));
    std::string dir = BucketDir(bucket);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      if (errno == ENOENT) return BucketNotExistError();
      return Errno("list " + dir);
    }
    std::vector<ObjectAttrs> objs;
    // Errors inside the loop are kept here and returned after closedir, so the directory handle is
    // released on every path.
    absl::Status err;
    while (struct dirent* de = ::readdir(d)) {
      std::string f = de->d_name;
      if (f.empty() || f[0] == '.' || !absl::EndsWith(f, ".meta")) continue;
      auto text = ReadSmallFile(dir + "/" + f);
      if (!text.ok()) {
        if (absl::IsNotFound(text.status())) continue;  // deleted meanwhile
        err = text.status();
        break;
      }
      auto a = AttrsFromJSON(bucket, *text);
      if (!a.ok()) {
        err = a.status();
        break;
      }
      if (!absl::StartsWith(a->name, q.prefix)) continue;
      objs.push_back(*std::move(a));
    }
    ::closedir(d);
    RT_RETURN_IF_ERROR(err);
    // readdir gives no useful order. Sorting also puts names that share a prefix next to each
    // other, which the grouping below depends on.
    std::sort(objs.begin(), objs.end(), [](const ObjectAttrs& a, const ObjectAttrs& b) { return a.name < b.name; });
    if (q.delimiter.empty()) return objs;
    std::vector<ObjectAttrs> out;
    for (auto& o : objs) {
      // The search starts after the query's prefix. With prefix "a/" and delimiter "/", "a/x" is
      // listed itself, while "a/b/c" and "a/b/d" fold into one entry with prefix "a/b/".
      size_t at = o.name.find(q.delimiter, q.prefix.size());
      if (at == std::string::npos) {
        out.push_back(std::move(o));
        continue;
      }
      std::string p = o.name.substr(0, at + q.delimiter.size());
      // Comparing with the last entry is enough because equal prefixes are adjacent. An ordinary
      // object has an empty prefix, and p holds at least the delimiter, so the two never match.
      if (!out.empty() && out.back().prefix == p) continue;
      ObjectAttrs pe;
      pe.bucket = bucket;
      pe.prefix = p;
      out.push_back(std::move(pe));
    }
    return out;
  }

  absl::StatusOr<ObjectAttrs> Copy(const rt::Context& ctx, const std::string& src_bucket,
                                   const std::string& src_name, const std::string& dst_bucket,
                                   const std::string& dst_name, const WriterOptions& opts) override {
    // The source is opened first, so a missing one fails before a destination file is created. On
    // a later error the writer's destructor removes the partial copy. Content type, caching and
    // access come from opts, not from the source.
    RT_ASSIGN_OR_RETURN(auto r, NewReader(ctx, src_bucket, src_name));
    RT_ASSIGN_OR_RETURN(auto w, NewWriter(ctx, dst_bucket, dst_name, opts));
    std::vector<char> buf(1 << 16);
    for (;;) {
      RT_ASSIGN_OR_RETURN(size_t n, r->Read(buf.data(), buf.size()));
      if (n == 0) break;
      RT_RETURN_IF_ERROR(w->Write(std::string_view(buf.data(), n)));
    }
    RT_RETURN_IF_ERROR(w->Close());
    return w->Attrs();
  }

  // Moves a finished temporary file into place as the object's new version.
  absl::Status Commit(const std::string& dir, const std::string& tmp, ObjectAttrs& a) {
    BucketLock lock(dir);
    RT_RETURN_IF_ERROR(lock.status());
    auto old = ReadAttrs(a.bucket, a.name);
    // Not found is normal for a first write. Other errors, such as unreadable attributes, stop the
    // commit, since the old generation would then be unknown.
    if (!old.ok() && !absl::IsNotFound(old.status())) return old.status();
    a.generation = NewGeneration();
    // Keeps generations rising when another process, perhaps with a clock ahead, wrote the last
    // one: old 500 and new 498 give 501. It also keeps the new data file from taking the old one's
    // name.
    if (old.ok() && a.generation <= old->generation) a.generation = old->generation + 1;
    std::string data = DataPath(a.bucket, a.name, a.generation);
    // The bytes are in place before the attributes name them, so a reader in between still finds
    // the old version complete. If the attributes cannot be replaced, the new file is removed and
    // the old version stays current.
    if (::rename(tmp.c_str(), data.c_str()) != 0) return Errno("rename " + tmp);
    absl::Status s = ReplaceFile(MetaPath(a.bucket, a.name), AttrsToJSON(a));
    if (!s.ok()) {
      ::unlink(data.c_str());
      return s;
    }
    // Last of all, since until the attributes were replaced readers were still being sent to this
    // file. One that has it open can read on to the end.
    if (old.ok()) ::unlink(DataPath(a.bucket, a.name, old->generation).c_str());
    return absl::OkStatus();
  }

 private:
  std::string dir_;
};

absl::Status LocalWriter::Close() {
  if (f_ == nullptr) {
    // attrs_ is set only after a successful commit, so a nonzero generation tells a repeated
    // Close, which is harmless, from a Close after a failure.
    if (attrs_.generation != 0) return absl::OkStatus();
    return absl::FailedPreconditionError("objstore: writer already failed or closed");
  }
  if (absl::Status s = ctx_.Err(); !s.ok()) return Fail(s);
  // Flushes the bytes to disk before Commit publishes attributes that point to them.
  if (absl::Status s = f_->Sync(); !s.ok()) return Fail(rt::Prefix("objstore", s));
  if (absl::Status s = f_->Close(); !s.ok()) return Fail(rt::Prefix("objstore", s));
  f_.reset();
  const std::string md5 = md5_.Sum();
  ObjectAttrs a;
  a.bucket = bucket_;
  a.name = name_;
  a.size = size_;
  a.md5 = md5;
  a.etag = rt::HexEncode(md5);
  a.content_type = opts_.content_type;
  a.content_encoding = opts_.content_encoding;
  a.cache_control = opts_.cache_control;
  a.acl = opts_.acl;
  a.public_read = opts_.public_read || std::find(a.acl.begin(), a.acl.end(), ACLRule{kAllUsers, kReader}) != a.acl.end();
  // Cut to whole microseconds, the precision of the stored form, so Attrs returns the same times
  // as a later read. Overwriting an object also resets its creation time.
  a.created = a.updated = absl::FromUnixMicros(absl::ToUnixMicros(absl::Now()));
  absl::Status s = store_->Commit(dir_, tmp_, a);
  // f_ is already null here, so the destructor will not clean up. If Commit had renamed the file
  // before failing, this unlink finds nothing and does no harm.
  if (!s.ok()) {
    ::unlink(tmp_.c_str());
    return s;
  }
  attrs_ = a;
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::shared_ptr<Client>> OpenLocal(const std::string& dir) {
  RT_RETURN_IF_ERROR(MakeDirs(dir, 0700));
  // The store must be owned by a shared_ptr, because NewWriter calls shared_from_this to keep it
  // alive for as long as its writers.
  return std::shared_ptr<Client>(std::make_shared<LocalStore>(dir));
}

}  // namespace platform::objstore
