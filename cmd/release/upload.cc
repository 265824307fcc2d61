/*
 * Drives each release file through one pipeline, run by upload(): arguments are expanded and cut
 * down to one source per base name, the files are stored one after another, and only then does the
 * wait for the edge cache begin. Registration comes last, so the site hears of an archive only
 * after the download host has answered 200 for every stored name. The first error ends the run,
 * and objects already stored stay in the bucket. Settings are read at each use, so an override
 * takes effect on the next call. The polling tasks run side by side and share one status under a
 * mutex.
 */
#include "cmd/release/upload.h"

#include <cstdlib>
#include <map>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "cmd/release/release.h"
#include "re2/re2.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "runtime/stdio.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "settings/settings.h"

namespace release {
namespace {

namespace objstore = platform::objstore;

settings::String kReleaseBucket("release.release_bucket", "zuorg", "the public release bucket of the object store");
settings::String kProjectNumber("release.project_number", "000000000000",
                                "number of the cloud project that owns the release bucket");
// Joined to "/zu/" and the object name by plain concatenation, so the value carries no trailing
// slash; the download site below is joined to "/dl/upload" in the same way.
settings::String kDownloadHost("release.download_host", "https://dl.zu.example",
                               "base URL of the download host that serves the release bucket from its edge cache");
settings::String kDownloadSite("release.download_site", "https://zu.example",
                               "base URL of the download site that registers published archives");

// The most bytes given to one Write: 16 MiB, so a 40 MiB file goes out as 16, 16 and 8.
constexpr int64_t kChunkSize = 16 << 20;

// Seven groups: version, platform, os, arch, an optional third platform part, extension and
// signature suffix. "zu1.14.2.linux-amd64.tar.gz" gives zu1.14.2, linux-amd64, linux, amd64,
// nothing, tar.gz, nothing. A "src" platform leaves os and arch empty. Compiled on the first call
// and kept until the process ends.
const RE2& FileRe() {
  static const RE2* re = new RE2(
      R"(^(zu[a-z0-9-.]+)\.(src|([a-z0-9]+)-([a-z0-9]+)(?:-([a-z0-9.]+))?)\.(tar\.gz|zip|pkg|msi)(.asc)?$)");
  return *re;
}

std::string Base(const std::string& name) {
  auto i = name.rfind('/');
  return i == std::string::npos ? name : name.substr(i + 1);
}

objstore::WriterOptions PublicWrite() { return {.acl = publicACL()}; }

// Stores data that is already whole in memory. An error from Close is returned like one from
// Write, so callers go on only after Close has succeeded; empty data skips the loop but still
// reaches Close.
absl::Status putObject(const rt::Context& ctx, objstore::Client& c, const std::string& name, const std::string& data) {
  RT_ASSIGN_OR_RETURN(auto w, c.NewWriter(ctx, ReleaseBucket(), name, PublicWrite()));
  for (size_t off = 0; off < data.size(); off += kChunkSize) {
    RT_RETURN_IF_ERROR(w->Write(std::string_view(data).substr(off, kChunkSize)));
  }
  return w->Close();
}

// What storing a file leaves for its companion and record. sha256 stays empty for a signature
// copied from the object store.
struct Uploaded {
  std::string sha256;
  int64_t size = 0;
};

// Sends and hashes the same buffer, so the sum describes the bytes stored even if the file changes
// on disk meanwhile.
absl::StatusOr<Uploaded> uploadArtifactLocal(const rt::Context& ctx, objstore::Client& c, const std::string& name) {
  auto data = rt::ReadFile(name);
  if (!data.ok()) return rt::Prefix("ReadFile", data.status());
  RT_RETURN_IF_ERROR(putObject(ctx, c, Base(name), *data));
  return Uploaded{rt::DigestHex(rt::DigestKind::kSHA256, *data), static_cast<int64_t>(data->size())};
}

// Copies from bucket to bucket without reading the archive here, and so takes its sum from the
// source's ".sha256" object. That object is read before the copy: an archive without a companion
// ends in an error and never reaches the release bucket.
absl::StatusOr<Uploaded> uploadArtifactQCS(const rt::Context& ctx, objstore::Client& c, const std::string& name) {
  RT_ASSIGN_OR_RETURN(auto parts, qcsParts(name));
  const auto& [bucket, path] = parts;
  Uploaded u;
  // A signature gets no companion, so its source's companion is not needed.
  if (!absl::EndsWith(path, ".asc")) {
    auto read = [&]() -> absl::StatusOr<std::string> {
      RT_ASSIGN_OR_RETURN(auto r, c.NewReader(ctx, bucket, path + ".sha256"));
      return rt::ReadAllAtMost(*r, 1 << 20);
    };
    auto sum = read();
    if (!sum.ok()) return absl::Status(sum.status().code(), absl::StrCat("could not get sha256: ", sum.status().message()));
    // Kept byte for byte, a final newline included, both in the new companion and in the site's
    // record.
    u.sha256 = *sum;
  }
  RT_ASSIGN_OR_RETURN(objstore::ObjectAttrs a, c.Copy(ctx, bucket, path, ReleaseBucket(), Base(path), PublicWrite()));
  u.size = a.size;
  return u;
}

absl::StatusOr<Uploaded> uploadArtifact(const rt::Context& ctx, objstore::Client& c, const std::string& name) {
  if (absl::StartsWith(name, "qs://")) return uploadArtifactQCS(ctx, c, name);
  return uploadArtifactLocal(ctx, c, name);
}

// The query without its values, for messages: the key never shows.
std::string Redacted(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

std::string ReleaseBucket() { return kReleaseBucket.Get(); }
std::string DownloadHost() { return kDownloadHost.Get(); }
std::string DownloadSite() { return kDownloadSite.Get(); }

// Everyone may read; the owners of the configured project keep ownership. Project number 4242
// makes the second entry "project-owners-4242".
std::vector<objstore::ACLRule> publicACL() {
  return {{objstore::kAllUsers, objstore::kReader}, {"project-owners-" + kProjectNumber.Get(), "OWNER"}};
}

absl::StatusOr<std::pair<std::string, std::string>> qcsParts(const std::string& name) {
  std::string rest = absl::StartsWith(name, "qs://") ? name.substr(5) : name;
  auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
    return absl::InvalidArgumentError(absl::StrCat("object-store name without bucket and object path: ", rt::Quote(name)));
  }
  return std::make_pair(rest.substr(0, slash), rest.substr(slash + 1));
}

absl::StatusOr<std::vector<std::string>> expandFiles(const rt::Context& ctx, objstore::Client& c,
                                                     const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) {
    if (!absl::StartsWith(a, "qs://") || !absl::EndsWith(a, "/...")) {
      out.push_back(a);
      continue;
    }
    std::string rest = a.substr(5);
    auto slash = rest.find('/');
    std::string bucket = rest.substr(0, slash);
    std::string prefix = rest.substr(slash + 1);
    prefix.resize(prefix.size() - 3);
    if (bucket.empty()) return absl::InvalidArgumentError(absl::StrCat("listing pattern without bucket: ", rt::Quote(a)));
    RT_ASSIGN_OR_RETURN(auto objs, c.List(ctx, bucket, {.prefix = prefix}));
    for (const objstore::ObjectAttrs& o : objs) {
      std::string base = Base(o.name);
      auto dot = base.rfind('.');
      // A companion is not a file to upload: its name would fail the pattern in upload(), and
      // uploadArtifactQCS() reads it beside its archive.
      if (dot != std::string::npos && base.substr(dot) == ".sha256") continue;
      out.push_back(absl::StrFormat("qs://%s/%s", bucket, o.name));
    }
  }
  return out;
}

std::vector<std::string> chooseBestFiles(const std::vector<std::string>& names) {
  std::map<std::string, std::string> best;
  for (const std::string& n : names) {
    std::string b = Base(n);
    auto it = best.find(b);
    if (it == best.end()) {
      best.emplace(b, n);
    } else if (absl::StartsWith(n, "qs://") && absl::StrContains(n, "/signed/")) {
      it->second = n;
    }
  }
  std::vector<std::string> out;
  for (auto& [b, n] : best) out.push_back(n);
  std::sort(out.begin(), out.end());
  return out;
}

// Derives all but sum and size from the name; those two are taken as given. The third platform
// part and the signature suffix are matched but not recorded.
absl::StatusOr<File> fileRecord(const std::string& base, const std::string& sha256, int64_t size) {
  std::string version, plat, os, arch, third, ext, asc;
  if (!RE2::FullMatch(base, FileRe(), &version, &plat, &os, &arch, &third, &ext, &asc)) {
    return absl::InvalidArgumentError(absl::StrCat("unrecognized file: ", rt::Quote(base)));
  }
  File f{base, os, arch, version, sha256, size, ""};
  // Tested before the extension, since "zu1.14.2.src.tar.gz" would otherwise count as an archive.
  if (plat == "src") {
    f.Kind = "source";
  } else if (ext == "tar.gz" || ext == "zip") {
    f.Kind = "archive";
  } else {
    f.Kind = "installer";
  }
  return f;
}

}  // namespace release

namespace release {

RT_JSON_RECORD(File, Field("filename", &R::Filename), Field("os", &R::OS), Field("arch", &R::Arch),
               Field("version", &R::Version), Field("sha256", &R::ChecksumSHA256), Field("size", &R::Size),
               Field("kind", &R::Kind));

std::string FileJSON(const File& f) { return rt::json::Marshal(f); }

std::string FormatFile(const File& f) {
  std::string s = rt::FormatRecord({{"Filename", f.Filename},
                                    {"OS", f.OS},
                                    {"Arch", f.Arch},
                                    {"Version", f.Version},
                                    {"ChecksumSHA256", f.ChecksumSHA256},
                                    {"Size", absl::StrCat(f.Size)},
                                    {"Kind", f.Kind}});
  // Messages show the record as "{Filename:...}", without a leading "&".
  return absl::StartsWith(s, "&") ? s.substr(1) : s;
}

// Polls every name in a task of its own and returns when all have ended, with OK only if each
// answered 200. One failure does not stop the other tasks. There is no time limit here: a host
// that keeps answering 404 is polled until ctx ends.
absl::Status waitForEdgeCache(const rt::Context& ctx, const UploadOptions& o, const std::vector<std::string>& names) {
  rt::Clock& clock = o.clock != nullptr ? *o.clock : rt::RealClock();
  // Split at white space only, so quotes do not hold words together. A blank command starts
  // nothing.
  std::vector<std::string> words = absl::StrSplit(o.edgeKickCommand, absl::ByAnyChar(" \t\n\r\v\f"), absl::SkipEmpty());
  if (!words.empty()) {
    rt::log::Printf("Running %s...", rt::FormatList(words));
    // Not waited for: it may outlive this process, so it is never killed.
    auto* cmd = new rt::Command(words);
    cmd->stdout_writer = rt::Stderr();
    cmd->stderr_writer = rt::Stderr();
    // A failed start is logged and the polling goes on, as the names may become ready without the
    // command. The object is freed only in this case.
    if (absl::Status s = cmd->Start(); !s.ok()) {
      rt::log::Printf("Couldn't start edge cache update command: %s", s.message());
      delete cmd;
    }
  }
  // The tasks use these locals by reference; g.Wait() below must come before the return, or they
  // would outlive them.
  absl::Mutex mu;
  absl::Status first;
  rt::TaskGroup g;
  rt::http::Client client;
  for (const std::string& name : names) {
    absl::Status spawned = g.Spawn([&, name] {
      const std::string url = DownloadHost() + "/zu/" + name;
      // Keeps the first error recorded and drops later ones.
      auto done = [&](absl::Status s) {
        absl::MutexLock l(&mu);
        if (first.ok()) first = s;
      };
      // Spreads the first requests over a second. Two bytes make a number up to 65535, taken
      // modulo 1000: 0x12 and 0x34 are 4660, a delay of 660 ms. The casts keep bytes above 127
      // from turning negative.
      std::string r = rt::RandomBytes(2);
      int delay = ((static_cast<unsigned char>(r[0]) << 8) | static_cast<unsigned char>(r[1])) % 1000;
      if (absl::Status s = rt::SleepFor(ctx, absl::Milliseconds(delay), clock); !s.ok()) return done(s);
      rt::Ticker tick(absl::Seconds(5), clock);
      int failures = 0;
      for (;;) {
        auto res = client.Do(rt::http::NewRequest(ctx, "HEAD", url));
        if (!res.ok()) {
          // The count is of failures in a row, so the fourth one gives up.
          if (failures == 3) return done(absl::UnavailableError(absl::StrFormat("HEAD %s: %s", url, res.status().message())));
          ++failures;
        } else {
          (void)(*res)->body->Close();
          if ((*res)->status_code == 200) {
            rt::log::Printf("%s ready.", url);
            return;
          }
          // A reply of any status, 404 included, shows that the host can be reached, so the count
          // starts over.
          failures = 0;
        }
        if (!tick.Wait(ctx)) return done(ctx.Err());
      }
    });
    // Without this, a name whose task never started would go unchecked and the result could still
    // be OK.
    if (!spawned.ok()) {
      absl::MutexLock l(&mu);
      if (first.ok()) first = spawned;
    }
  }
  g.Wait();
  return first;
}

// Reads the user's key anew on each call and sends it in the query, escaped: "s3cr&t" travels as
// "s3cr%26t". Only status 200 counts as success.
absl::Status updateSite(const rt::Context& ctx, const UploadOptions& o, const File& f) {
  RT_ASSIGN_OR_RETURN(std::string key, userToken(o.user));
  rt::http::Values q;
  q.Set("user", o.user);
  q.Set("key", key);
  const std::string url = DownloadSite() + "/dl/upload?" + q.Encode();
  rt::http::Client client;
  auto res = client.Post(ctx, url, "application/json", FileJSON(f));
  if (!res.ok()) {
    std::string msg(res.status().message());
    // The transport's text may quote the URL; the key never leaves.
    for (size_t i; (i = msg.find(url)) != std::string::npos;) msg.replace(i, url.size(), Redacted(url));
    // Catches the escaped key where the text holds it without the full URL. An empty key is
    // skipped because find() would match it forever.
    for (size_t i; !key.empty() && (i = msg.find(rt::http::QueryEscape(key))) != std::string::npos;) msg.replace(i, rt::http::QueryEscape(key).size(), "REDACTED");
    return absl::Status(res.status().code(), absl::StrFormat("POST %s: %s", Redacted(url), msg));
  }
  auto body = (*res)->ReadBody();
  // The site's answer goes into the error, so its reason is seen; a body that can't be read leaves
  // that part empty.
  if ((*res)->status_code != 200) {
    return absl::UnavailableError(absl::StrFormat("upload failed: %s\n%s", (*res)->status, body.ok() ? *body : ""));
  }
  return absl::OkStatus();
}

// Each name is checked just before its file is stored, so a bad name late in the order comes after
// earlier files are in the bucket, though none of them is registered. With no files at all, the
// edge-kick command still runs and the result is OK.
absl::Status upload(const rt::Context& ctx, const UploadOptions& o, const std::vector<std::string>& args) {
  std::shared_ptr<objstore::Client> c = o.store;
  if (c == nullptr) {
    RT_ASSIGN_OR_RETURN(c, objstore::NewClient(ctx));
  }
  RT_ASSIGN_OR_RETURN(std::vector<std::string> files, expandFiles(ctx, *c, args));
  files = chooseBestFiles(files);
  std::vector<std::string> uploaded;
  std::vector<File> records;
  for (const std::string& name : files) {
    const std::string base = Base(name);
    rt::log::Printf("Uploading %s to QCS ...", base);
    if (!RE2::FullMatch(base, FileRe())) return absl::InvalidArgumentError(absl::StrCat("unrecognized file: ", rt::Quote(base)));
    auto u = uploadArtifact(ctx, *c, name);
    if (!u.ok()) return absl::Status(u.status().code(), absl::StrFormat("uploading %s: %s", rt::Quote(name), u.status().message()));
    uploaded.push_back(base);
    // A signature is stored and waited for, but gets neither companion nor record.
    if (absl::EndsWith(base, ".asc")) continue;
    const std::string companion = base + ".sha256";
    if (absl::Status s = putObject(ctx, *c, companion, u->sha256); !s.ok()) {
      return absl::Status(s.code(), absl::StrFormat("uploading %s: %s", rt::Quote(companion), s.message()));
    }
    uploaded.push_back(companion);
    RT_ASSIGN_OR_RETURN(File f, fileRecord(base, u->sha256, u->size));
    records.push_back(f);
  }
  rt::log::Printf("Waiting for edge cache ...");
  if (absl::Status s = waitForEdgeCache(ctx, o, uploaded); !s.ok()) {
    return absl::Status(s.code(), absl::StrFormat("waitForEdgeCache(%s): %s", rt::FormatList(uploaded), s.message()));
  }
  // Parsed only to log the host; if that fails, the whole setting is logged instead.
  auto site = rt::http::ParseURL(DownloadSite());
  rt::log::Printf("Uploading all files to %s ...", site.ok() ? site->host : DownloadSite());
  // Posted one at a time in upload order; after a failure the remaining records are not sent.
  for (const File& f : records) {
    if (absl::Status s = updateSite(ctx, o, f); !s.ok()) {
      return absl::Status(s.code(), absl::StrFormat("updateSite(%s): %s", FormatFile(f), s.message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace release
