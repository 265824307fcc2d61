/*
 * Installs one toolchain release under the user's home directory and afterwards passes command
 * lines on to it. Control enters at Run, which either calls install or starts the installed zu
 * binary. install works in a fixed order: a HEAD request for the size, a download into the target
 * directory unless a file of that size is there, the checksum, the unpacking and last the marker
 * file. A failing step returns its status and ends the sequence, so the marker is reached only
 * after the earlier steps passed, and it is the one thing Run checks before starting the binary.
 */
#include "version/version.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "envutil/envutil.h"
#include "internal/untar/untar.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/http/http.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

namespace version {
namespace {

// archiveURL joins the version straight onto this value. Without the final slash, a base ending in
// "zu" and version "zu1.10" would run together as "zuzu1.10".
settings::String kDownloadBase("version.download_base", "https://dl.zu.example/zu/",
                               "public address of the release bucket the version wrappers download from "
                               "(ends with a slash)");

// The platform the delivered wrappers are built for.
constexpr char kOS[] = "linux";
constexpr char kArch[] = "amd64";

std::string BaseName(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Built on first use and deliberately never deleted, so no destructor runs at exit. It serves the
// HEAD and checksum requests; copyFromURL builds a separate client.
rt::http::Client& DefaultClient() {
  static auto* c = new rt::http::Client(rt::http::ClientOptions{.proxy = rt::http::ProxyFromEnvironment});
  return *c;
}

// Every request carries the wrappers' User-Agent, whatever was set before.
absl::StatusOr<std::unique_ptr<rt::http::Response>> Do(rt::http::Client& c, const std::string& method,
                                                       const std::string& url) {
  rt::http::Request req = rt::http::NewRequest(rt::Background(), method, url);
  req.header.Set("User-Agent", userAgent());
  return c.Do(std::move(req));
}

// The archive file with a count of what was written and a progress line at
// most once per wall-clock second.
class ProgressWriter : public rt::Writer {
 public:
  ProgressWriter(rt::Writer& w, int64_t total) : w_(w), total_(total) {}
  absl::Status Write(std::string_view data) override {
    // Counting follows a successful write, so n_ never includes bytes the wrapped writer refused.
    RT_RETURN_IF_ERROR(w_.Write(data));
    n_ += static_cast<int64_t>(data.size());
    absl::Time now = absl::Now();
    // Compares whole clock seconds, not elapsed time: writes at 10.2 and 10.9 give one line, and
    // one at 11.0 gives another. The epoch value means nothing was reported yet and lets the first
    // write through.
    if (absl::ToUnixSeconds(now) != absl::ToUnixSeconds(last_) || last_ == absl::UnixEpoch()) {
      Report();
      last_ = now;
    }
    return absl::OkStatus();
  }
  void Report() const {
    std::string line = absl::StrFormat("Downloaded %0.1f%% (%d / %d bytes)%s\n",
                                       100.0 * static_cast<double>(n_) / static_cast<double>(total_), n_, total_,
                                       n_ != total_ ? " ..." : "");
    (void)rt::Stderr()->Write(line);
  }
  int64_t n() const { return n_; }

 private:
  rt::Writer& w_;
  int64_t n_ = 0;
  int64_t total_;
  absl::Time last_ = absl::UnixEpoch();
};

// Any stat failure counts as absent, a permission error included. install calls stat itself for
// the archive because there it must tell ENOENT from other errors.
bool Exists(const std::string& p, struct stat* st = nullptr) {
  struct stat s;
  return ::stat(p.c_str(), st != nullptr ? st : &s) == 0;
}

}  // namespace

std::string userAgent() { return "zuorg-x-yard-version/devel"; }

// For "zu1.10" the name after the base is "zu1.10.linux-amd64.tar.gz". install saves the archive
// under that name, and its ending makes unpackArchive choose the tar unpacker.
std::string archiveURL(const std::string& version) {
  return absl::StrCat(kDownloadBase.Get(), version, ".", kOS, "-", kArch, ".tar.gz");
}

// An empty HOME is treated like an unset one and falls back to the password database. The entry
// belongs to the C library, so the directory is copied into a string before returning.
absl::StatusOr<std::string> homedir() {
  std::string h = rt::Getenv("HOME");
  if (!h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] != 0) {
    return std::string(pw->pw_dir);
  }
  return absl::NotFoundError("can't find user home directory; $HOME is empty");
}

absl::StatusOr<std::string> zuroot(const std::string& version) {
  auto h = homedir();
  if (!h.ok()) return absl::NotFoundError(absl::StrCat("failed to get home directory: ", h.status().message()));
  return absl::StrCat(*h, "/sdk/", version);
}

bool validRelPath(const std::string& p) { return untar::ValidRelPath(p); }

// The comparison is an exact string match, so letter case and surrounding whitespace in wantHex
// matter; install strips the whitespace first. A file that cannot be read returns the read error
// instead of a mismatch.
absl::Status verifySHA256(const std::string& file, const std::string& wantHex) {
  RT_ASSIGN_OR_RETURN(std::string got, rt::FileDigestHex(rt::DigestKind::kSHA256, file));
  if (got != wantHex) {
    return absl::DataLossError(absl::StrFormat("%s corrupt? does not have expected SHA-256 of %s", file, wantHex));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> slurpURLToString(const std::string& url) {
  RT_ASSIGN_OR_RETURN(auto res, Do(DefaultClient(), "GET", url));
  if (res->status_code != 200) {
    (void)res->body->Close();
    return absl::UnavailableError(absl::StrFormat("%s: %s", url, res->status));
  }
  auto body = res->ReadBody();
  if (!body.ok()) return absl::UnavailableError(absl::StrFormat("reading %s: %s", url, body.status().message()));
  return *body;
}

absl::Status copyFromURL(const std::string& dstFile, const std::string& srcURL) {
  RT_ASSIGN_OR_RETURN(auto f, rt::File::Create(dstFile, 0666));
  bool keep = false;
  // Runs on each exit after the file was created. f is still set only if it was not closed yet,
  // which keeps the success path's Close from being repeated here.
  auto cleanup = [&] {
    if (keep) return;
    if (f) (void)f->Close();
    ::unlink(dstFile.c_str());
  };
  // A client of its own: no compressed transfer (the declared length is the
  // size on disk), no kept connections, the proxy of the environment.
  rt::http::Client c(rt::http::ClientOptions{.disable_keep_alives = true,
                                             .transparent_gzip = false,
                                             .proxy = rt::http::ProxyFromEnvironment});
  auto res = Do(c, "GET", srcURL);
  if (!res.ok()) {
    cleanup();
    return res.status();
  }
  auto& r = **res;
  absl::Status err;
  if (r.status_code != 200) {
    err = absl::UnavailableError(r.status);
  } else {
    ProgressWriter pw(*f, r.content_length);
    auto n = rt::Copy(pw, *r.body);
    if (!n.ok()) {
      // A length of -1 means the server declared none, so there is nothing to compare. With 100
      // declared and 10 copied, the result is a data loss error and the file is removed.
      err = n.status();
    } else if (r.content_length != -1 && pw.n() != r.content_length) {
      err = absl::DataLossError(absl::StrFormat("copied %d bytes; expected %d", pw.n(), r.content_length));
    } else {
      // The once-per-second limit may have swallowed the last progress line, so the final count is
      // printed explicitly. Close is checked because a write error can surface only there, and
      // then the file must go too.
      pw.Report();
      err = f->Close();
      f.reset();
    }
  }
  (void)r.body->Close();
  keep = err.ok();
  cleanup();
  return err;
}

// Release archives keep their tree under "zu/". Stripping that puts "zu/bin/zu" at "bin/zu" below
// targetDir, where Run looks for it.
absl::Status unpackTarGz(const std::string& targetDir, const std::string& archiveFile) {
  RT_ASSIGN_OR_RETURN(auto f, rt::File::Open(archiveFile));
  absl::Status s = untar::Untar(*f, targetDir,
                                {.strip_prefix = "zu/",
                                 .clamp_mtimes = false,
                                 .log_summary = false,
                                 .invalid_name_message = "tar file contained invalid name"});
  (void)f->Close();
  return s;
}

// Entries are written as they are read, so a bad entry late in the archive leaves the earlier
// files in place. Callers must treat targetDir as incomplete on error, as install does by not
// writing the marker.
absl::Status unpackZip(const std::string& targetDir, const std::string& archiveFile) {
  struct Free {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, Free> a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archiveFile.c_str(), 64 << 10) != ARCHIVE_OK) {
    return absl::InvalidArgumentError(absl::StrCat("zip: ", archive_error_string(a.get())));
  }
  std::set<std::string> made;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return absl::OkStatus();
    // A warning still yields a usable entry, so it is accepted; other codes end the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return absl::DataLossError(absl::StrCat("zip: ", archive_error_string(a.get())));
    const char* pn = archive_entry_pathname(e);
    std::string name = pn != nullptr ? pn : "";
    if (!validRelPath(name)) return absl::InvalidArgumentError(absl::StrCat("zip file contained invalid name ", rt::Quote(name)));
    // The full name is validated before the prefix is cut. "zu/bin/x" becomes "bin/x", while the
    // directory entry "zu/" becomes empty and stands for targetDir itself.
    std::string rel = absl::StartsWith(name, "zu/") ? name.substr(3) : name;
    while (absl::EndsWith(rel, "/")) rel.pop_back();
    const std::string target = rel.empty() ? targetDir : targetDir + "/" + rel;
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      RT_RETURN_IF_ERROR(rt::MkdirAll(target, 0755));
      continue;
    }
    // Only regular files, with their permission bits alone: a link or a
    // setuid bit from an archive is never made.
    if (type != AE_IFREG) {
      return absl::InvalidArgumentError(absl::StrFormat("zip file entry %s is not a regular file", name));
    }
    const std::string parent = target.substr(0, target.rfind('/'));
    // A zip may omit directory entries, so parents are made on demand. The set limits this to one
    // MkdirAll per distinct parent.
    if (made.insert(parent).second) RT_RETURN_IF_ERROR(rt::MkdirAll(parent, 0755));
    RT_ASSIGN_OR_RETURN(auto out, rt::File::OpenFile(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                                     archive_entry_perm(e) & 0777));
    char buf[64 << 10];
    absl::Status err;
    for (;;) {
      la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        err = absl::DataLossError(absl::StrCat("zip: ", archive_error_string(a.get())));
        break;
      }
      err = out->Write(std::string_view(buf, static_cast<size_t>(n)));
      if (!err.ok()) break;
    }
    // The file is closed before either status is looked at, so a failed copy does not leave it
    // open. The copy error takes precedence over the close error.
    absl::Status c = out->Close();
    RT_RETURN_IF_ERROR(err);
    RT_RETURN_IF_ERROR(c);
  }
}

// Only the file name decides, case-sensitively; the contents are not examined.
absl::Status unpackArchive(const std::string& targetDir, const std::string& archiveFile) {
  if (absl::EndsWith(archiveFile, ".zip")) return unpackZip(targetDir, archiveFile);
  if (absl::EndsWith(archiveFile, ".tar.gz")) return unpackTarGz(targetDir, archiveFile);
  return absl::InvalidArgumentError("unsupported archive file");
}

absl::Status install(const std::string& targetDir, const std::string& version) {
  const std::string marker = targetDir + "/.unpacked-success";
  if (Exists(marker)) {
    rt::log::Printf("%s: already downloaded in %s", version, targetDir);
    return absl::OkStatus();
  }
  // Created before the server is asked, so even an unknown version leaves a directory behind. Its
  // existence therefore says nothing about an install.
  RT_RETURN_IF_ERROR(rt::MkdirAll(targetDir, 0755));
  const std::string url = archiveURL(version);
  RT_ASSIGN_OR_RETURN(auto head, Do(DefaultClient(), "HEAD", url));
  (void)head->body->Close();
  if (head->status_code == 404) {
    return absl::NotFoundError(absl::StrFormat("no binary release of %s for %s/%s at %s", version, kOS, kArch, url));
  }
  if (head->status_code != 200) {
    // Keeps the text after the code: in "403 Forbidden" the space is at 3, so the cut starts at 4.
    // Without a space, npos + 1 wraps to 0 and the whole status is kept.
    std::string reason = head->status.substr(std::min(head->status.size(), head->status.find(' ') + 1));
    return absl::UnavailableError(absl::StrFormat("server returned %s checking size of %s", reason, url));
  }
  // A server that declares no length cannot be compared with: the archive
  // is fetched anew and checked against the length of its own answer.
  const int64_t want = head->content_length;
  const std::string path = targetDir + "/" + BaseName(url);
  struct stat st;
  bool have = false;
  if (::stat(path.c_str(), &st) == 0) {
    // A matching size is enough to skip the download, which lets a later attempt reuse an archive.
    // The checksum is still computed over the file.
    have = want >= 0 && st.st_size == want;
  } else if (errno != ENOENT) {
    return rt::ErrnoError(errno, "stat " + path);
  }
  if (!have) {
    if (absl::Status s = copyFromURL(path, url); !s.ok()) {
      return absl::Status(s.code(), absl::StrFormat("error downloading %s: %s", url, s.message()));
    }
    if (::stat(path.c_str(), &st) != 0) return rt::ErrnoError(errno, "stat " + path);
    // copyFromURL compared the bytes with the GET response's own length. This compares them with
    // the earlier HEAD, catching an object that changed between the two requests.
    if (want >= 0 && st.st_size != want) {
      return absl::DataLossError(
          absl::StrFormat("downloaded file %s size %d doesn't match server size %d", path, st.st_size, want));
    }
  }
  RT_ASSIGN_OR_RETURN(std::string sum, slurpURLToString(url + ".sha256"));
  // The companion may end in a newline, which would defeat the exact comparison. Verification has
  // to precede unpacking so that a mismatching archive never reaches the tree.
  if (absl::Status s = verifySHA256(path, std::string(absl::StripAsciiWhitespace(sum))); !s.ok()) {
    return absl::DataLossError(absl::StrFormat("error verifying SHA256 of %s: %s", path, s.message()));
  }
  rt::log::Printf("Unpacking %s ...", path);
  if (absl::Status s = unpackArchive(targetDir, path); !s.ok()) {
    return absl::Status(s.code(), absl::StrFormat("extracting archive %s: %s", path, s.message()));
  }
  RT_ASSIGN_OR_RETURN(auto m, rt::File::Create(marker, 0644));
  RT_RETURN_IF_ERROR(m->Close());
  rt::log::Printf("Success. You may now run '%s'", version);
  return absl::OkStatus();
}

void Run(const std::string& version, int argc, char** argv) {
  // Messages then start directly with the version name, with no log prefix before it.
  rt::log::SetFlags(0);
  auto root = zuroot(version);
  if (!root.ok()) rt::log::Fatalf("%s: %s", version, root.status().message());
  // Only "download" alone installs. "download extra" is passed to the release's own zu command.
  if (argc == 2 && std::string(argv[1]) == "download") {
    if (absl::Status s = install(*root, version); !s.ok()) {
      rt::log::Fatalf("%s: download failed: %s", version, s.message());
    }
    std::exit(0);
  }
  if (!Exists(*root + "/.unpacked-success")) {
    rt::log::Fatalf("%s: not downloaded. Run '%s download' to install to %s", version, version, *root);
  }
  std::vector<std::string> args = {*root + "/bin/zu"};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  rt::Command cmd(args);
  std::vector<std::string> env = rt::Environ();
  env.push_back("ZUROOT=" + *root);
  std::string path = rt::Getenv("PATH");
  // An empty PATH adds no colon, because an empty element would mean the current directory. These
  // entries are appended after the inherited ones so that Dedup lets them win over an old ZUROOT
  // or PATH.
  env.push_back("PATH=" + *root + "/bin" + (path.empty() ? "" : ":" + path));
  cmd.env = envutil::Dedup(false, env);
  cmd.stdin_fd = 0;
  cmd.stdout_fd = 1;
  cmd.stderr_fd = 2;
  auto st = cmd.Run();
  // The child's exit code is reduced to success or failure: a child that exits with 3 makes the
  // wrapper exit with 1.
  std::exit(st.ok() && st->Success() ? 0 : 1);
}

}  // namespace version
