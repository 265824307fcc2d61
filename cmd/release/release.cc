/*
 * Turns one Build into release archives: the source is pushed to a leased machine, built and
 * cleaned there, and the resulting tree is streamed back. Make drives the sequence; its checks
 * guard what the work directory holds just before the download, which takes that whole directory.
 * The fetch functions turn a remote tar.gz stream into a tarball, a zip or a single file, with
 * TarReader and ZipWriter adapting libarchive to the rt streams. Downloads of a built target wait
 * under ".untested" names until the tests pass or are skipped, while the source archive goes
 * straight to its final name.
 */
#include "cmd/release/release.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/release/stagewright.h"
#include "runtime/format.h"
#include "runtime/gzip.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

namespace release {
namespace {

settings::String kGitURL("release.git_url", "https://zu.source.zu.example",
                         "base URL of the review server's git front end, whose \"/zu/+archive/<rev>.tar.gz\" "
                         "the build machines fetch the source from");

// Files the source tree ships with that a release leaves out.
const std::vector<std::string>& preBuildCleanFiles() {
  // Paths are relative to the tree's root; Make puts "zu/" in front. The vector is never freed, so
  // build tasks can use it without regard to static destruction order.
  static const auto* v = new std::vector<std::string>{
      ".gitattributes", ".github", ".gitignore", ".hgignore", ".hgtags", "misc/dashboard", "misc/makerelease"};
  return *v;
}

// An error's text, "<nil>" for none.
std::string ErrText(const absl::Status& s) { return s.ok() ? "<nil>" : std::string(s.message()); }

// A remote command's output, kept for error messages and, for a watched
// build, copied to the watcher as it arrives.
class OutputBuffer : public rt::Writer {
 public:
  explicit OutputBuffer(rt::Writer* tee) : tee_(tee) {}
  absl::Status Write(std::string_view data) override {
    // The lock lets output arrive on one thread while another takes a copy through str().
    std::lock_guard<std::mutex> l(mu_);
    buf_.append(data);
    // A watcher that cannot be written to must not fail the build, so its error is dropped.
    if (tee_ != nullptr) tee_->Write(data).IgnoreError();
    return absl::OkStatus();
  }
  std::string str() const {
    std::lock_guard<std::mutex> l(mu_);
    return buf_;
  }

 private:
  rt::Writer* tee_;
  mutable std::mutex mu_;
  std::string buf_;
};

// A tar stream read entry by entry (libarchive over an rt::Reader).
class TarReader : public rt::Reader {
 public:
  struct Entry {
    std::string name;
    int mode = 0;  // permission bits
    bool dir = false;
    bool regular = false;
    int64_t size = 0;
    time_t mtime = 0;
  };

  // Opening can fail, and a constructor cannot return that, so the result is kept in open_ for
  // Next to report. libarchive may call ReadCB from inside the open; the members are initialized
  // by then. It also keeps the this pointer, which is why copying is disabled.
  explicit TarReader(rt::Reader* r) : r_(r), a_(archive_read_new()) {
    archive_read_support_format_tar(a_);
    archive_read_support_format_gnutar(a_);
    open_ = archive_read_open(a_, this, nullptr, &TarReader::ReadCB, nullptr);
  }
  ~TarReader() override { archive_read_free(a_); }
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;

  // The next entry; nullopt at the end of the archive.
  absl::StatusOr<std::optional<Entry>> Next() {
    if (open_ != ARCHIVE_OK) return Err();
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a_, &e);
    // End of archive is a positive code and has to be told apart first. Of the negative ones,
    // those below ARCHIVE_WARN are failures; a warning still yields a usable entry.
    if (rc == ARCHIVE_EOF) return std::optional<Entry>();
    if (rc < ARCHIVE_WARN) return Err();
    Entry out;
    const char* p = archive_entry_pathname(e);
    out.name = p != nullptr ? p : "";
    // The mask keeps setuid, setgid and sticky along with the nine rwx bits.
    out.mode = archive_entry_perm(e) & 07777;
    out.dir = archive_entry_filetype(e) == AE_IFDIR;
    out.regular = archive_entry_filetype(e) == AE_IFREG;
    out.size = archive_entry_size(e);
    out.mtime = archive_entry_mtime(e);
    return std::optional<Entry>(out);
  }
  // The current entry's content.
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // libarchive returns 0 once the entry's content is used up, which matches the end-of-stream
    // convention the copy loops rely on.
    la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return Err();
    return static_cast<size_t>(got);
  }

 private:
  // Feeds libarchive from r_. A count of 0 tells it the input has ended; on a failed read the
  // original status is kept in err_, since libarchive can carry only a number and a text.
  static la_ssize_t ReadCB(archive* a, void* self, const void** out) {
    auto* t = static_cast<TarReader*>(self);
    auto n = t->r_->Read(t->buf_, sizeof(t->buf_));
    if (!n.ok()) {
      t->err_ = n.status();
      archive_set_error(a, EIO, "%s", std::string(n.status().message()).c_str());
      return -1;
    }
    *out = t->buf_;
    return static_cast<la_ssize_t>(*n);
  }
  // Prefers the reader's own status, so a broken download is reported as such and not as a corrupt
  // tar.
  absl::Status Err() const {
    if (!err_.ok()) return err_;
    const char* e = archive_error_string(a_);
    return absl::DataLossError(absl::StrCat("tar: ", e != nullptr ? e : "bad archive"));
  }

  rt::Reader* r_;
  archive* a_;
  int open_;
  absl::Status err_;
  // A member and not a local of ReadCB, because libarchive goes on reading the block after the
  // callback has returned.
  char buf_[64 << 10];
};

// Whether a zip entry is stored rather than deflated: directories and
// images, which do not compress.
bool storeUncompressed(const std::string& name, bool dir) {
  if (dir) return true;
  // Only the last path element counts, so a dot in a directory name is not taken for an extension:
  // "a.png/README" gives "README" and is deflated, while "doc/Logo.PNG" gives ".png" and is
  // stored.
  std::string base = name.substr(name.find_last_of('/') == std::string::npos ? 0 : name.find_last_of('/') + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = absl::AsciiStrToLower(base.substr(dot));
  return ext == ".gif" || ext == ".jpg" || ext == ".jpeg" || ext == ".png";
}

// The zip writer over an rt::Writer.
class ZipWriter {
 public:
  // A block size of 0 turns off libarchive's output blocking, so data reaches WriteCB without
  // being gathered or padded to a fixed size. As in TarReader, a failed open is held in open_
  // until the first Header call.
  explicit ZipWriter(rt::Writer* w) : w_(w), a_(archive_write_new()) {
    archive_write_set_format_zip(a_);
    archive_write_set_bytes_per_block(a_, 0);
    open_ = archive_write_open(a_, this, nullptr, &ZipWriter::WriteCB, nullptr);
  }
  ~ZipWriter() { archive_write_free(a_); }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  absl::Status Header(const TarReader::Entry& t) {
    if (open_ != ARCHIVE_OK) return Err();
    // The compression choice applies to entries whose header is written afterwards, so it has to
    // be set before archive_write_header and again for each entry.
    int rc = storeUncompressed(t.name, t.dir) ? archive_write_zip_set_compression_store(a_)
                                              : archive_write_zip_set_compression_deflate(a_);
    if (rc != ARCHIVE_OK) return Err();
    archive_entry* e = archive_entry_new();
    // Runs on the error returns below as well, so the entry is released on each path.
    absl::Cleanup free = [e] { archive_entry_free(e); };
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, t.mode);
    archive_entry_set_mtime(e, t.mtime, 0);
    // A directory carries no data in the zip, whatever size the tar gave it.
    archive_entry_set_size(e, t.dir ? 0 : t.size);
    if (archive_write_header(a_, e) < ARCHIVE_WARN) return Err();
    return absl::OkStatus();
  }
  absl::Status Data(std::string_view d) {
    while (!d.empty()) {
      // libarchive may take fewer bytes than offered, so the loop advances by what was accepted. A
      // count of 0 is an error too; otherwise the loop would spin without progress.
      la_ssize_t n = archive_write_data(a_, d.data(), d.size());
      if (n <= 0) return Err();
      d.remove_prefix(static_cast<size_t>(n));
    }
    return absl::OkStatus();
  }
  // Closing writes the zip's central directory, without which the file is unreadable. It must be
  // called explicitly, because the destructor has no way to report a failure.
  absl::Status Close() {
    if (archive_write_close(a_) != ARCHIVE_OK) return Err();
    return absl::OkStatus();
  }

 private:
  // Returns the full count on success, as rt::Writer reports a status and no partial length. On
  // failure err_ keeps the status for Err to return.
  static la_ssize_t WriteCB(archive* a, void* self, const void* buf, size_t n) {
    auto* z = static_cast<ZipWriter*>(self);
    absl::Status s = z->w_->Write(std::string_view(static_cast<const char*>(buf), n));
    if (!s.ok()) {
      z->err_ = s;
      archive_set_error(a, EIO, "%s", std::string(s.message()).c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
  absl::Status Err() const {
    if (!err_.ok()) return err_;
    const char* e = archive_error_string(a_);
    return absl::InternalError(absl::StrCat("zip: ", e != nullptr ? e : "write failed"));
  }

  rt::Writer* w_;
  archive* a_;
  int open_;
  absl::Status err_;
};

taskling::ListDirOpts recursive() {
  taskling::ListDirOpts o;
  o.Recursive = true;
  return o;
}

// The second suffix covers staged downloads: "zu1.14.linux-amd64.tar.gz.untested" counts as gzip,
// "zu1.14.windows-386.msi.untested" does not.
bool isGzipName(const std::string& name) {
  return absl::EndsWith(name, ".gz") || absl::EndsWith(name, ".gz.untested");
}

// The local path of a final name.
std::string finalPath(const Options& o, const std::string& name) {
  return o.outDir.empty() ? name : o.outDir + "/" + name;
}

// Release mode is set here, before Make gets the client, so it is in place ahead of the first push
// or command.
absl::StatusOr<std::shared_ptr<taskling::Client>> lease(const Build& b, const Options& o) {
  b.logf("Creating taskling.");
  auto c = o.coord->CreateTasklingWithStatus(b.Builder, nullptr);
  if (!c.ok()) return c.status();
  (*c)->SetReleaseMode(true);
  return *c;
}

}  // namespace

// The name used both by the -target flag and in archive file names: "src", "linux-amd64", or
// "linux-armv6l" when Zuarm is 6. Source is tested first because that build has no OS or Arch.
std::string Build::String() const {
  if (Source) return "src";
  if (Zuarm > 0) return absl::StrCat(OS, "-", Arch, "v", Zuarm, "l");
  return absl::StrCat(OS, "-", Arch);
}

// Relative to the machine's work directory, for example "zu/pkg/linux_amd64". There is no trailing
// slash, so Make can append either "/cmd" or a suffix such as "_shared".
std::string Build::pkgDir() const { return absl::StrCat("zu/pkg/", OS, "_", Arch); }
std::string Build::toolDir() const { return absl::StrCat("zu/pkg/tool/", OS, "_", Arch); }

// The table is built on first use and lives until the process ends, so callers may keep references
// to its elements across tasks. Builder has to be a key of dashboard::Builders(), or Make refuses
// the build.
const std::vector<Build>& Builds() {
  static const auto* v = new std::vector<Build>{
      {.Source = true, .Builder = "linux-amd64"},
      {.OS = "linux", .Arch = "386", .Builder = "linux-386"},
      {.OS = "linux", .Arch = "arm", .Builder = "linux-arm", .Zuarm = 6, .MakeOnly = true},
      {.OS = "linux", .Arch = "amd64", .Race = true, .Builder = "linux-amd64-jessie"},
      {.OS = "linux", .Arch = "arm64", .Builder = "linux-arm64-packet"},
      {.OS = "freebsd", .Arch = "386", .Builder = "freebsd-386-11_1"},
      {.OS = "freebsd", .Arch = "amd64", .Race = true, .Builder = "freebsd-amd64-11_1"},
      {.OS = "windows", .Arch = "386", .Builder = "windows-386-2008"},
      {.OS = "windows", .Arch = "amd64", .Race = true, .Builder = "windows-amd64-2008"},
      {.OS = "darwin", .Arch = "amd64", .Race = true, .Builder = "darwin-amd64-10_15"},
      {.OS = "linux", .Arch = "s390x", .Builder = "linux-s390x-crosscompile", .MakeOnly = true},
      {.OS = "linux", .Arch = "ppc64le", .Builder = "linux-ppc64le-taskling", .MakeOnly = true},
  };
  return *v;
}

// Builds the environment for commands on the leased machine: the builder's own settings first,
// then the release's additions. With Zuarm 6 that adds "ZUARM=6" and "-march=armv6" for both the C
// compiler and the linker flags.
std::vector<std::string> CommandEnv(const Build& b, const dashboard::BuildConfig& conf, const std::string& version,
                                    const std::string& workdir) {
  // The paths are used on the leased machine, so the separator follows the target's OS and not the
  // one this program runs on.
  const std::string sep = b.OS == "windows" ? "\\" : "/";
  std::vector<std::string> env = conf.Env();
  env.push_back("ZUROOT_FINAL=" + conf.ZurootFinal());
  env.push_back("ZUROOT=" + workdir + sep + "zu");
  env.push_back("ZUPATH=" + workdir + sep + "zupath");
  env.push_back("ZUBIN=");
  if (b.Zuarm > 0) {
    env.push_back(absl::StrCat("ZUARM=", b.Zuarm));
    env.push_back(absl::StrCat("CZU_CFLAGS=-march=armv", b.Zuarm));
    env.push_back(absl::StrCat("CZU_LDFLAGS=-march=armv", b.Zuarm));
  }
  if (b.OS == "darwin" && b.Arch == "amd64") {
    // Matched by prefix, so "zu1.14.2" and "zu1.13beta1" get 10.11 while "zu1.15" gets 10.12.
    const bool old = absl::StartsWith(version, "zu1.13") || absl::StartsWith(version, "zu1.14");
    env.push_back(absl::StrCat("CZU_CFLAGS=-mmacosx-version-min=", old ? "10.11" : "10.12"));
  }
  return env;
}

// Gives "amd64" for a make-only container build whose target is neither amd64 nor 386, such as
// s390x; otherwise nothing. Make applies it to "run" commands alone, so the program they start is
// built for amd64 while the release itself keeps its target.
std::optional<std::string> HostArchOverride(const Build& b, const dashboard::BuildConfig& conf) {
  const std::string arch = conf.ZUARCH();
  if (b.MakeOnly && conf.IsContainer() && arch != "amd64" && arch != "386") return std::string("amd64");
  return std::nullopt;
}

// Takes env by value, so the caller's list keeps the target's architecture. {"ZUARCH=s390x"} with
// "amd64" becomes {"ZUARCH=amd64"}; every existing entry is rewritten, and one is appended if
// there was none.
std::vector<std::string> WithHostArch(std::vector<std::string> env, const std::string& arch) {
  bool found = false;
  for (auto& e : env) {
    if (absl::StartsWith(e, "ZUARCH=")) {
      e = "ZUARCH=" + arch;
      found = true;
    }
  }
  if (!found) env.push_back("ZUARCH=" + arch);
  return env;
}

// Runs the whole release of one build and returns at the first error. Archives are downloaded
// before all.bash runs, so nothing the tests write can end up in them, and they get their final
// names last.
absl::Status Make(const Build& b, const Options& o) {
  const Flags& f = o.flags;
  auto it = dashboard::Builders().find(b.Builder);
  // Looked up before leasing, so a wrong table entry costs no machine.
  if (it == dashboard::Builders().end()) return rt::Errorf("unknown builder: %s", b.Builder);
  const dashboard::BuildConfig& conf = *it->second;
  const std::optional<std::string> hostArch = HostArchOverride(b, conf);
  const rt::Context& ctx = rt::Background();

  RT_ASSIGN_OR_RETURN(std::shared_ptr<taskling::Client> client, lease(b, o));
  // Declared after client, so it runs before client is destroyed, and on every return from here
  // on.
  absl::Cleanup closeLease = [&client] { client->Close().IgnoreError(); };
  taskling::Client& c = *client;

  RT_ASSIGN_OR_RETURN(std::string workdir, c.WorkDir(ctx));

  b.logf("Pushing source to taskling.");
  if (!f.tarball.empty()) {
    auto file = rt::File::Open(f.tarball);
    if (!file.ok()) {
      b.logf("failed to open tarball %s: %s", rt::Quote(f.tarball), file.status().message());
      return file.status();
    }
    std::shared_ptr<rt::File> tgz(std::move(*file));
    if (absl::Status s = c.PutTar(ctx, tgz, "zu"); !s.ok()) {
      b.logf("failed to put tarball %s into dir %s: %s", rt::Quote(f.tarball), rt::Quote("zu"), s.message());
      return s;
    }
    tgz->Close().IgnoreError();
  } else {
    const std::string url = kGitURL.Get() + "/zu/+archive/" + f.rev + ".tar.gz";
    if (absl::Status s = c.PutTarFromURL(ctx, url, "zu"); !s.ok()) {
      b.logf("failed to put tarball %s into dir %s: %s", rt::Quote(url), rt::Quote("zu"), s.message());
      return s;
    }
  }

  // An empty URL means the builder has no bootstrap toolchain to install. The source build skips
  // it as well, since it compiles nothing.
  const std::string bootstrapURL = conf.ZuBootstrapURL(*o.buildEnv);
  if (!b.Source && !bootstrapURL.empty()) {
    b.logf("Installing zu1.4.");
    RT_RETURN_IF_ERROR(c.PutTarFromURL(ctx, bootstrapURL, "zu1.4"));
  }

  b.logf("Writing VERSION file.");
  // Written after the tree is in place, so the requested version replaces a VERSION file the
  // source may have brought along.
  RT_RETURN_IF_ERROR(c.Put(ctx, std::make_shared<rt::StringReader>(f.version), "zu/VERSION", 0644));

  b.logf("Cleaning zuroot (pre-build).");
  {
    std::vector<std::string> paths;
    for (const auto& p : preBuildCleanFiles()) paths.push_back("zu/" + p);
    RT_RETURN_IF_ERROR(c.RemoveAll(ctx, paths));
  }

  // Shared by the source and binary paths. Both call it after their last cleaning and before the
  // download, so a stray file or wrong mode stops the release before an archive exists.
  auto checks = [&]() -> absl::Status {
    if (absl::Status s = checkTopLevelDirs(ctx, b, c); !s.ok()) {
      return rt::Errorf("verifying no unwanted top-level directories: %s", s.message());
    }
    if (absl::Status s = checkPerm(ctx, b, c); !s.ok()) return rt::Errorf("verifying file permissions: %s", s.message());
    return absl::OkStatus();
  };

  if (b.Source) {
    b.logf("Skipping build.");
    // Leftovers at the top level would make checkTopLevelDirs fail and would otherwise be packed
    // along with the tree.
    RT_RETURN_IF_ERROR(c.RemoveAll(ctx, {"tmp", "zucache"}));
    RT_RETURN_IF_ERROR(checks());
    // No tests follow for source, so the archive skips the staging directory and the ".untested"
    // name.
    return fetchTarball(ctx, b, c, finalPath(o, absl::StrCat(f.version, ".src.tar.gz")));
  }

  const std::vector<std::string> env = CommandEnv(b, conf, f.version, workdir);
  rt::Writer* tee = nullptr;
  // Live output needs a single target; with several builds running at once their lines would mix.
  // Without a watcher in Options it goes to standard output.
  if (f.watch && !f.target.empty()) tee = o.watchOut != nullptr ? o.watchOut : rt::Stdout();

  // Runs the freshly built zu command. Exec gives two results: err means the command could not be
  // carried out and is returned as is, remoteErr means it ran and failed, so the collected output
  // is added to the message.
  auto runZu = [&](const std::vector<std::string>& args) -> absl::Status {
    OutputBuffer out(tee);
    taskling::ExecOpts eo;
    eo.Output = &out;
    eo.Dir = ".";
    eo.Args = args;
    eo.ExtraEnv = env;
    if (!args.empty() && args[0] == "run" && hostArch) eo.ExtraEnv = WithHostArch(env, *hostArch);
    auto [remoteErr, err] = c.Exec(ctx, b.OS == "windows" ? "zu/bin/zu.exe" : "zu/bin/zu", eo);
    if (!err.ok()) return err;
    if (!remoteErr.ok()) {
      return rt::Errorf("zu %s: %s\n%s", absl::StrJoin(args, " "), remoteErr.message(), out.str());
    }
    return absl::OkStatus();
  };
  // Like runZu, but for the builder's make and all scripts, which lie inside the tree and use the
  // target environment unchanged.
  auto runScript = [&](const std::string& script, const std::vector<std::string>& args) -> absl::Status {
    OutputBuffer out(tee);
    taskling::ExecOpts eo;
    eo.Output = &out;
    eo.Args = args;
    eo.ExtraEnv = env;
    auto [remoteErr, err] = c.Exec(ctx, "zu/" + script, eo);
    if (!err.ok()) return err;
    if (!remoteErr.ok()) return rt::Errorf("Build failed: %s\nOutput:\n%s", remoteErr.message(), out.str());
    return absl::OkStatus();
  };

  b.logf("Building (make.bash only).");
  RT_RETURN_IF_ERROR(runScript(conf.MakeScript(), conf.MakeScriptArgs()));

  // Done right after make.bash, so a bad runtime archive ends the build before the longer steps.
  RT_RETURN_IF_ERROR(checkRelocations(ctx, b, c));

  if (b.Race) {
    b.logf("Building race detector.");
    RT_RETURN_IF_ERROR(runZu({"install", "-race", "std"}));
  }

  std::vector<std::string> postBuildClean = {"VERSION.cache", "pkg/bootstrap"};
  {
    // For linux/amd64 this keeps "race_linux_amd64.syso" and drops the race objects of other
    // platforms. A target without such a file matches none, so all of them go.
    const std::string keep = absl::StrCat("race_", b.OS, "_", b.Arch, ".syso");
    absl::Status s = c.ListDir(ctx, ".", recursive(), [&](const taskling::DirEntry& e) {
      std::string name = e.Name();
      // Listed names start at the work directory; the prefix is cut here because the cleaning step
      // below adds "zu/" to every path again.
      if (absl::StartsWith(name, "zu/")) name = name.substr(3);
      if (!absl::StartsWith(name, "src/runtime/race/race_") || !absl::EndsWith(name, ".syso")) return;
      if (name.substr(name.rfind('/') + 1) != keep) postBuildClean.push_back(name);
    });
    if (!s.ok()) return rt::Errorf("enumerating files to clean race syso files: %s", s.message());
  }

  b.logf("Cleaning zuroot (post-build).");
  {
    std::vector<std::string> paths;
    for (const auto& p : postBuildClean) paths.push_back("zu/" + p);
    RT_RETURN_IF_ERROR(c.RemoveAll(ctx, paths));
  }
  RT_RETURN_IF_ERROR(c.RemoveAll(ctx, {b.toolDir() + "/api"}));
  // The last three are siblings of the package directory, not children:
  // "zu/pkg/linux_amd64_dynlink" and so on.
  RT_RETURN_IF_ERROR(c.RemoveAll(
      ctx, {b.pkgDir() + "/cmd", b.pkgDir() + "_dynlink", b.pkgDir() + "_shared", b.pkgDir() + "_testcshared_shared"}));

  b.logf("Pushing and running stagewright.");
  RT_RETURN_IF_ERROR(c.Put(ctx, std::make_shared<rt::StringReader>(std::string(StagewrightSource())),
                           "stagewright.zu", 0666));
  if (absl::Status s = runZu({"run", "stagewright.zu"}); !s.ok()) {
    rt::log::Printf("stagewright failed: %s", s.message());
    // The remote tree vanishes with the lease, so its listing is logged now to help explain the
    // failure. A listing error is ignored so that the stagewright error is the one returned.
    c.ListDir(ctx, ".", recursive(), [](const taskling::DirEntry& e) {
       rt::log::Printf("remote: %s", e.String());
     }).IgnoreError();
    return s;
  }

  // A staging directory that cannot be made fails this build only: the
  // other targets go on and release their machines.
  std::string stagingDir = f.stagingDir;
  if (stagingDir.empty()) {
    // Each build that gets here makes its own directory, so parallel tasks do not share one unless
    // -staging_dir is set.
    auto d = rt::MakeTempDir("zu-release-staging_");
    if (!d.ok()) return rt::Errorf("creating staging directory: %s", d.status().message());
    stagingDir = *d;
  }
  // For version zu1.14 and ".tar.gz" on linux/amd64:
  // "<stagingDir>/zu1.14.linux-amd64.tar.gz.untested". The build's name keeps targets apart in a
  // shared directory.
  auto staged = [&](const std::string& ext) {
    return absl::StrCat(stagingDir, "/", f.version, ".", b.String(), ext, ".untested");
  };
  struct releaseFile {
    std::string Untested, Final;
  };
  std::vector<releaseFile> files;
  // What the steps above may have left beside "zu". The bootstrap toolchain goes too, which is why
  // it is installed a second time before all.bash.
  std::vector<std::string> workdirClean = {"stagewright.zu", "zupath", "zu1.4", "tmp", "zucache"};

  if (b.OS == "windows") {
    const std::string msi = staged(".msi");
    // Has to come before the cleaning below, which deletes the remote "msi" directory.
    RT_RETURN_IF_ERROR(fetchFile(ctx, b, c, msi, "msi"));
    files.push_back({msi, finalPath(o, absl::StrCat(f.version, ".", b.String(), ".msi"))});
    workdirClean.push_back("msi");
  }

  b.logf("Cleaning workdir.");
  RT_RETURN_IF_ERROR(c.RemoveAll(ctx, workdirClean));
  RT_RETURN_IF_ERROR(checks());

  if (b.OS == "windows") {
    const std::string zip = staged(".zip");
    if (absl::Status s = fetchZip(ctx, b, c, zip); !s.ok()) return rt::Errorf("fetching and writing zip: %s", s.message());
    files.push_back({zip, finalPath(o, absl::StrCat(f.version, ".", b.String(), ".zip"))});
  } else {
    const std::string tgz = staged(".tar.gz");
    if (absl::Status s = fetchTarball(ctx, b, c, tgz); !s.ok()) {
      return rt::Errorf("fetching and writing tarball: %s", s.message());
    }
    files.push_back({tgz, finalPath(o, absl::StrCat(f.version, ".", b.String(), ".tar.gz"))});
  }

  // MakeOnly targets are never tested here, whatever the flag says. The archives are already
  // staged at this point, so skipping leads straight to the renames.
  if (f.skipTests || b.MakeOnly) {
    b.logf("Skipping all.bash tests.");
  } else {
    if (!bootstrapURL.empty()) {
      b.logf("Installing zu1.4 (second time, for all.bash).");
      RT_RETURN_IF_ERROR(c.PutTarFromURL(ctx, bootstrapURL, "zu1.4"));
    }
    b.logf("Building (all.bash to ensure tests pass).");
    RT_RETURN_IF_ERROR(runScript(conf.AllScript(), conf.AllScriptArgs()));
  }

  // Reached only when the tests passed or were skipped; a failed test run leaves the files under
  // their ".untested" names.
  for (const auto& rf : files) {
    b.logf("Moving %s to %s.", rt::Quote(rf.Untested), rt::Quote(rf.Final));
    std::error_code ec;
    std::filesystem::rename(rf.Untested, rf.Final, ec);
    if (ec) return rt::Errorf("rename %s %s: %s", rf.Untested, rf.Final, ec.message());
  }
  return absl::OkStatus();
}

// Logs every stray entry but returns an error for the first, so one run shows all that has to be
// cleaned. A failed listing takes precedence over what was found.
absl::Status checkTopLevelDirs(const rt::Context& ctx, const Build& b, taskling::Client& c) {
  absl::Status first;
  RT_RETURN_IF_ERROR(c.ListDir(ctx, ".", recursive(), [&](const taskling::DirEntry& e) {
    const std::string name = e.Name();
    // The separator is part of the test: "zu1.4/bin" begins with "zu" but not with "zu/", so a
    // forgotten bootstrap toolchain is reported. The backslash form is for Windows machines.
    if (absl::StartsWith(name, "zu/") || absl::StartsWith(name, "zu\\")) return;
    b.logf("unexpected file: %s", rt::Quote(name));
    if (first.ok()) first = rt::Errorf("unexpected filename %s found after cleaning", rt::Quote(name));
  }));
  return first;
}

// Checks the tree twice: all of it against the modes allowed anywhere, then zu/bin against a
// stricter list. On Linux a "-rw-r--r--" file passes the first listing but fails the second if it
// lies directly in zu/bin.
absl::Status checkPerm(const rt::Context& ctx, const Build& b, taskling::Client& c) {
  const bool win = b.OS == "windows";
  absl::Status first;
  auto check = [&](const std::vector<std::string>& allowed) {
    // The returned callback owns a copy of the allowed modes but refers to first and b, so it must
    // not outlive this call.
    return [&, allowed](const taskling::DirEntry& e) {
      const std::string perm = e.Perm();
      for (const auto& a : allowed) {
        if (perm == a) return;
      }
      b.logf("unexpected file %s perm: %s", rt::Quote(e.Name()), rt::Quote(perm));
      if (first.ok()) first = rt::Errorf("unexpected file %s perm %s found", rt::Quote(e.Name()), rt::Quote(perm));
    };
  };
  const std::vector<std::string> tree = win ? std::vector<std::string>{"drwxrwxrwx", "-rw-rw-rw-"}
                                            : std::vector<std::string>{"drwxr-xr-x", "-rw-r--r--", "-rwxr-xr-x"};
  RT_RETURN_IF_ERROR(c.ListDir(ctx, "zu", recursive(), check(tree)));
  // The source build compiles nothing, so there are no binaries to check.
  if (!b.Source) {
    const std::vector<std::string> bin = {win ? "-rw-rw-rw-" : "-rwxr-xr-x"};
    RT_RETURN_IF_ERROR(c.ListDir(ctx, "zu/bin", {}, check(bin)));
  }
  return first;
}

// Looks at the relocations in the runtime's czu.a for linux/amd64; other targets pass untested.
// One relocation type must be absent and another present.
absl::Status checkRelocations(const rt::Context& ctx, const Build& b, taskling::Client& c) {
  if (b.OS != "linux" || b.Arch != "amd64") return absl::OkStatus();
  const std::string file = absl::StrCat("zu/pkg/linux_", b.Arch, "/runtime/czu.a");
  OutputBuffer out(nullptr);
  taskling::ExecOpts eo;
  eo.Output = &out;
  eo.SystemLevel = true;
  eo.Args = {"-r", "--wide", file};
  auto [remoteErr, err] = c.Exec(ctx, "readelf", eo);
  if (!err.ok()) return rt::Errorf("failed to run readelf: %s", err.message());
  const std::string text = out.str();
  // The two searches do not overlap: "R_X86_64_REX_GOTPCRELX" has "REX_" in the middle and so does
  // not contain "R_X86_64_GOTPCREL".
  if (absl::StrContains(text, "R_X86_64_REX_GOTPCRELX")) {
    return rt::Errorf("%s contained a R_X86_64_REX_GOTPCRELX relocation", file);
  }
  // Requiring a hit also catches empty output, for instance when readelf ran but failed to read
  // the file; remoteErr goes into the message for that case.
  if (!absl::StrContains(text, "R_X86_64_GOTPCREL")) {
    return rt::Errorf("%s did not contain a R_X86_64_GOTPCREL relocation; remoteErr=%s, %s", file,
                      ErrText(remoteErr), text);
  }
  return absl::OkStatus();
}

// Asks for the whole work directory, so archive paths begin with "zu/" just as they lie on the
// machine. The bytes are stored as received, without recompression.
absl::Status fetchTarball(const rt::Context& ctx, const Build& b, taskling::Client& c, const std::string& dest) {
  b.logf("Downloading tarball.");
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::ReadCloser> tgz, c.GetTar(ctx, "."));
  absl::Status s = writeFile(b, dest, *tgz);
  tgz->Close().IgnoreError();
  return s;
}

absl::Status fetchZip(const rt::Context& ctx, const Build& b, taskling::Client& c, const std::string& dest) {
  b.logf("Downloading tarball and re-compressing as zip.");
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::ReadCloser> tgz, c.GetTar(ctx, "."));
  absl::Cleanup closeStream = [&tgz] { tgz->Close().IgnoreError(); };
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> out, rt::File::Create(dest, 0666));
  // The file is closed before either status is looked at, so it is closed on failure too. The
  // conversion error wins over the close error, being the earlier cause.
  absl::Status s = tgzToZip(*out, *tgz);
  absl::Status cs = out->Close();
  if (!s.ok()) return s;
  if (!cs.ok()) return cs;
  b.logf("Wrote %s.", rt::Quote(dest));
  return absl::OkStatus();
}

// Converts in one pass without unpacking to disk: pulling on the tar reader pulls on the gzip
// reader, which pulls on r. Memory use is bounded by the buffers, not by the size of the files.
absl::Status tgzToZip(rt::Writer& w, rt::Reader& r) {
  rt::GzipReader zr(&r);
  TarReader tr(&zr);
  ZipWriter zw(&w);
  std::string buf(256 << 10, '\0');
  for (;;) {
    RT_ASSIGN_OR_RETURN(std::optional<TarReader::Entry> e, tr.Next());
    if (!e) break;
    RT_RETURN_IF_ERROR(zw.Header(*e));
    if (e->dir) continue;
    for (;;) {
      RT_ASSIGN_OR_RETURN(size_t n, tr.Read(buf.data(), buf.size()));
      // Zero bytes ends this entry alone; the outer loop then asks for the next header.
      if (n == 0) break;
      RT_RETURN_IF_ERROR(zw.Data(std::string_view(buf.data(), n)));
    }
  }
  return zw.Close();
}

// Stores the first non-directory entry of a remote directory as dest and ignores what follows. A
// directory without files ends the stream early and gives an unexpected-EOF error.
absl::Status fetchFile(const rt::Context& ctx, const Build& b, taskling::Client& c, const std::string& dest,
                       const std::string& dir) {
  b.logf("Downloading file from %s.", rt::Quote(dir));
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::ReadCloser> tgz, c.GetTar(ctx, dir));
  absl::Cleanup closeStream = [&tgz] { tgz->Close().IgnoreError(); };
  rt::GzipReader zr(tgz.get());
  TarReader tr(&zr);
  for (;;) {
    RT_ASSIGN_OR_RETURN(std::optional<TarReader::Entry> e, tr.Next());
    if (!e) return rt::UnexpectedEOFError();
    if (e->dir) continue;
    // The tar reader ends at the current entry's last byte, so the copy inside writeFile takes
    // exactly this one file.
    return writeFile(b, dest, tr);
  }
}

// Writes to "<name>.tmp" and renames at the end, so a file under the real name is complete and,
// for gzip names, verified.
absl::Status writeFile(const Build& b, const std::string& name, rt::Reader& r) {
  const std::string tmp = name + ".tmp";
  // Removes the partial file and hands back the original error; a failed removal is ignored so as
  // not to hide it.
  auto fail = [&tmp](absl::Status s) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return s;
  };
  {
    RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f, rt::File::Create(tmp, 0666));
    auto n = rt::Copy(*f, r);
    // Closed before the verification reopens the file, so buffered data is on its way out and a
    // late write error is seen.
    absl::Status cs = f->Close();
    if (!n.ok()) return fail(n.status());
    if (!cs.ok()) return fail(cs);
  }
  // The decision uses the final name, since the temporary one ends in ".tmp" and would not match;
  // the bytes read are those of the temporary file.
  if (isGzipName(name)) {
    if (absl::Status s = verifyGzipSingleStream(tmp); !s.ok()) {
      return fail(rt::Errorf("error verifying that %s is a single-stream gzip: %s", name, s.message()));
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, name, ec);
  if (ec) return fail(rt::Errorf("rename %s %s: %s", tmp, name, ec.message()));
  b.logf("Wrote %s.", rt::Quote(name));
  return absl::OkStatus();
}

// Gzip allows several streams back to back, and ordinary readers join them silently. This reads
// one stream to its end, which also checks its checksum, and then insists that nothing follows.
absl::Status verifyGzipSingleStream(const std::string& name) {
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f, rt::File::Open(name));
  absl::Cleanup closeFile = [&f] { f->Close().IgnoreError(); };
  rt::BufReader br(*f);
  rt::GzipReader zr(&br);
  // Has to be set before reading starts; otherwise a second stream would be swallowed as part of
  // the first and go unnoticed.
  zr.SetMultistream(false);
  if (absl::Status s = zr.Init(); !s.ok()) return s;
  rt::DiscardWriter discard;
  if (auto n = rt::Copy(discard, zr); !n.ok()) return rt::Errorf("reading first stream: %s", n.status().message());
  // Bytes past the stream's end may sit in the gzip reader or still be in br, so both places are
  // checked. This is the first; the one-byte read below is the second.
  if (!zr.Rest().empty()) return rt::Errorf("unexpected peek of %d, %s after first gzip stream", 1, "<nil>");
  char one;
  auto n = br.Read(&one, 1);
  if (!n.ok()) return rt::Errorf("unexpected peek of %d, %s after first gzip stream", 0, n.status().message());
  if (*n > 0) return rt::Errorf("unexpected peek of %d, %s after first gzip stream", 1, "<nil>");
  return absl::OkStatus();
}

// Reads the coordinator token stored for user, so "ann" maps to "user-ann.token" in the
// configuration directory. A missing file also logs where to put one, as the returned status alone
// would not say.
absl::StatusOr<std::string> userToken(const std::string& user) {
  if (user.empty()) return absl::InvalidArgumentError("userToken called with user flag empty");
  const std::string file = taskling::LorrinConfigDir() + "/user-" + user + ".token";
  auto b = rt::ReadFile(file);
  if (!b.ok()) {
    if (absl::IsNotFound(b.status())) {
      rt::log::Printf("Missing file %s for user %s. Change --user or obtain a token and place it there.", file,
                      rt::Quote(user));
    }
    return b.status();
  }
  // A token file usually ends in a newline: "tok\n" has to become "tok" before it is used as a
  // password.
  return std::string(absl::StripAsciiWhitespace(*b));
}

}  // namespace release
