// The builds of a run (the release tool built and run once per target,
// all twelve at once, three attempts each) and the staging uploads.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "cmd/launcho/launcho.h"
#include "cmd/release/release.h"
#include "runtime/context.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "runtime/stdio.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace launcho {
namespace {

// Changing this changes the links that uploadStagingRelease records, not the bucket written to,
// which stagingBucket() names.
settings::String kStagingURL("launcho.staging_url", "https://storage.zu.example/zuorg-release-staging",
                             "public HTTPS address of the release staging bucket (a staged object's link is under it)");
settings::String kImportDomain("launcho.import_domain", "zu.example",
                               "the project's import-path domain; the release tool is <domain>/x/yard/cmd/release");
settings::String kInternalGitHost("launcho.internal_git_host", "https://zu-internal.source.zu.example",
                                  "the internal git host, whose /zuorg/zu-private/+archive/<commit>.tar.gz is a "
                                  "security release's source archive");
// The wait follows a failed attempt except the last, so with the default a target that never
// builds spends two waits, 120 seconds, besides its three builds.
settings::Duration kRetryDelay("launcho.build_retry_delay", absl::Seconds(60),
                               "the wait between two attempts at a target's build");

constexpr int kAttempts = 3;

// Each entry of the archive at path (a tar.gz or a zip) read to its end: fn
// gets the entry's name, whether it is a symbolic link (then data is its
// target) or a regular file, and its bytes.
absl::Status readArchive(const std::string& path,
                         const std::function<void(const std::string&, bool link, const std::string& data)>& fn) {
  // The gzip filter and the tar and zip formats are all enabled, so libarchive picks the format
  // from the content and one reader serves both kinds of file.
  archive* a = archive_read_new();
  absl::Cleanup freeArchive = [a] { archive_read_free(a); };
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  archive_read_support_format_zip(a);
  // The message belongs to the archive handle; it is copied into the status before the cleanup
  // frees that handle.
  const auto err = [a](const std::string& what) {
    const char* e = archive_error_string(a);
    return absl::DataLossError(absl::StrCat(what, ": ", e != nullptr ? e : "bad archive"));
  };
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) return err("opening " + path);
  archive_entry* e = nullptr;
  int entries = 0;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still leaves a usable entry, so only worse results end the read.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return err("reading " + path);
    ++entries;
    const char* name = archive_entry_pathname(e);
    const std::string n = name != nullptr ? name : "";
    const auto type = archive_entry_filetype(e);
    std::string data;
    char buf[1 << 15];
    // The data is read for entries of every type, even those fn is not told about, so that damage
    // anywhere in the archive surfaces as an error. An entry is held in memory whole.
    for (;;) {
      la_ssize_t got = archive_read_data(a, buf, sizeof buf);
      if (got < 0) return err("reading " + path + " at " + n);
      if (got == 0) break;
      data.append(buf, static_cast<size_t>(got));
    }
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      fn(n, true, t != nullptr ? t : "");
    } else if (type == AE_IFREG) {
      fn(n, false, data);
    }
  }
  // A file without a single entry can be read without an error, so it has to be refused here.
  // Directories count as entries.
  if (entries == 0) return absl::DataLossError(path + ": an empty archive");
  return absl::OkStatus();
}

}  // namespace

std::string stagingBucket() { return "zuorg-release-staging"; }
std::string stagingBaseURL() { return kStagingURL.Get(); }
std::string releaseImportPath() { return kImportDomain.Get() + "/x/yard/cmd/release"; }

// The name's ending decides how deep the check goes. A .tar.gz must be a single gzip stream and
// readable to its end, and a .zip must be readable to its end; the callbacks do nothing because
// the reading is the check. Any other file, such as an .msi, only has to exist and not be empty.
absl::Status checkReleaseFile(const std::string& path) {
  if (absl::EndsWith(path, ".tar.gz")) {
    if (absl::Status s = release::verifyGzipSingleStream(path); !s.ok()) return rt::Prefix(path, s);
    return readArchive(path, [](const std::string&, bool, const std::string&) {});
  }
  if (absl::EndsWith(path, ".zip")) return readArchive(path, [](const std::string&, bool, const std::string&) {});
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return absl::NotFoundError(absl::StrFormat("%s: %s", path, ec.message()));
  if (size == 0) return absl::DataLossError(path + ": empty");
  return absl::OkStatus();
}

// Creates an empty object and deletes it again, so both permissions are tried before they are
// needed. The current time in nanoseconds is part of the name, which keeps probes made at
// different times apart.
absl::Status probeStagingBucket(const rt::Context& ctx, platform::objstore::Client& c, rt::Clock& clock) {
  const std::string bucket = stagingBucket();
  const std::string name = absl::StrCat(".writable/", absl::ToUnixNanos(clock.Now()));
  auto w = c.NewWriter(ctx, bucket, name);
  absl::Status s = w.ok() ? (*w)->Close() : w.status();
  if (!s.ok()) return absl::FailedPreconditionError(absl::StrFormat("cannot write to %s: %s", bucket, s.message()));
  if (absl::Status d = c.Delete(ctx, bucket, name); !d.ok()) {
    return absl::FailedPreconditionError(absl::StrFormat("cannot delete from %s: %s", bucket, d.message()));
  }
  return absl::OkStatus();
}

// Uploads a file unless the object already has the same MD5, which makes repeating an interrupted
// upload cheap. A failed attribute lookup, as for an object that does not exist yet, just leads to
// the upload. Afterwards the attributes are fetched again, and the upload counts only when the
// stored MD5 equals the local one.
absl::Status qcsUpload(const rt::Context& ctx, platform::objstore::Client& c, const std::string& path,
                       const std::string& object) {
  const std::string bucket = stagingBucket();
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f, rt::File::Open(path));
  // The pointer is captured by reference, so this closes whichever file it holds at return,
  // including the one opened for the second read.
  absl::Cleanup closeFile = [&f] { f->Close().IgnoreError(); };
  rt::Hasher h(rt::DigestKind::kMD5);
  RT_RETURN_IF_ERROR(rt::Copy(h, *f).status());
  const std::string md5 = h.Sum();
  if (auto a = c.Attrs(ctx, bucket, object); a.ok() && a->md5 == md5) return absl::OkStatus();
  // Back to the start: the file again from its first byte.
  f->Close().IgnoreError();
  RT_ASSIGN_OR_RETURN(f, rt::File::Open(path));
  RT_ASSIGN_OR_RETURN(std::unique_ptr<platform::objstore::ObjectWriter> w, c.NewWriter(ctx, bucket, object));
  RT_RETURN_IF_ERROR(rt::Copy(*w, *f).status());
  // The status of Close is part of the write's result, so it must be checked before the object is
  // looked up.
  RT_RETURN_IF_ERROR(w->Close());
  auto a = c.Attrs(ctx, bucket, object);
  if (!a.ok()) return absl::InternalError(absl::StrFormat("upload %s: %s", object, a.status().message()));
  if (a->md5 != md5) return absl::DataLossError(absl::StrFormat("upload %s: %s", object, "md5 mismatch"));
  return absl::OkStatus();
}

// The directory is named by commit, so a later run with the same Dir and commit finds the files
// already built there and buildRelease can skip them.
std::string Work::releaseDir() const { return Dir + "/release/" + VersionCommit; }

// For linux-amd64 this gives one file, Version followed by ".linux-amd64.tar.gz"; for
// windows-amd64 it gives two, ending in ".windows-amd64.zip" and ".windows-amd64.msi". The names
// must match what the release tool writes, because buildRelease looks for exactly these.
std::vector<ReleaseOutput> Work::expectedOutputs(const std::string& target) const {
  const std::string prefix = absl::StrFormat("%s.%s.", Version, target);
  std::vector<std::string> suffixes = {"tar.gz"};
  if (absl::StartsWith(target, "windows-")) suffixes = {"zip", "msi"};
  std::vector<ReleaseOutput> v;
  for (const auto& s : suffixes) v.push_back({.File = prefix + s, .Suffix = s, .Link = "", .Error = ""});
  return v;
}

// Needs ReleaseBinary and StagingDir, which buildReleases sets before any target starts. A
// security release is built from the downloaded archive, any other from the commit.
std::vector<std::string> Work::releaseCommand(const std::string& target) const {
  std::vector<std::string> a = {ReleaseBinary, "-target", target,       "-user",        g.lorrinUser,
                                "-version",    Version,  "-staging_dir", StagingDir};
  if (Security) {
    a.insert(a.end(), {"-tarball", Dir + "/" + VersionCommit + ".tar.gz"});
  } else {
    a.insert(a.end(), {"-rev", VersionCommit});
  }
  // Tests run when either Prepare or BetaRelease is set; only with both unset are they skipped.
  if (!Prepare && !BetaRelease) a.push_back("-skip_tests");
  return a;
}

// The tree is removed first so that nothing left by an earlier run is used. ReleaseBinary points
// into it, so the tree has to stay in place until the last target is built.
void Work::buildReleaseBinary() {
  const std::string zupath = Dir + "/zupath";
  if (absl::Status s = rt::RemoveAll(zupath); !s.ok()) fatal(absl::StrFormat("remove %s: %s", zupath, s.message()));
  if (absl::Status s = rt::MkdirAll(zupath, 0777); !s.ok()) fatal(absl::StrFormat("mkdir %s: %s", zupath, s.message()));
  runner r{this, Dir, {"ZU111MODULE=off", "ZUPATH=" + zupath, "ZUBIN=" + zupath + "/bin"}};
  r.run({"zu", "get", releaseImportPath()});
  ReleaseBinary = zupath + "/bin/release";
}

// Waits for a person to fetch the archive. An empty line means go on and any other text stops the
// run. It runs before the target tasks start, so they find the archive in place and already
// checked.
void Work::askSecurityArchive() {
  const std::string archive = Dir + "/" + VersionCommit + ".tar.gz";
  rt::Writer* out = g.out != nullptr ? g.out : rt::Stdout();
  (void)out->Write(absl::StrCat("\n\nPlease download\n\n\t", kInternalGitHost.Get(), "/zuorg/zu-private/+archive/",
                                VersionCommit, ".tar.gz",
                                absl::StrFormat("\n\nto %s and press enter.\n", archive)));
  auto line = readLine(*g.in);
  if (!line.ok()) fatal(absl::StrFormat("reading the answer: %s", line.status().message()));
  if (!line->empty()) abortTask("stopped");
  checkSecurityArchive();
}

void Work::checkSecurityArchive() {
  const std::string archive = Dir + "/" + VersionCommit + ".tar.gz";
  // The archive must hold exactly the tree of the commit being released:
  // each file's git blob hash, checked against the work tree's record.
  const std::string tree = runnerIn(Dir + "/gitwork").runOut({"git", "ls-tree", "-r", "--full-tree", VersionCommit});
  std::map<std::string, std::string> want;  // path -> blob hash
  for (absl::string_view l : absl::StrSplit(tree, '\n', absl::SkipEmpty())) {
    // A line reads "mode type hash", a tab, then the path. Cutting at the tab first keeps spaces
    // in the path out of the split. Entries that are not blobs, such as submodules, are left out.
    const size_t tab = l.find('\t');
    std::vector<std::string> f = absl::StrSplit(l.substr(0, tab), ' ');
    if (tab == absl::string_view::npos || f.size() != 3 || f[1] != "blob") continue;
    want[std::string(l.substr(tab + 1))] = f[2];
  }
  std::map<std::string, std::string> got;
  absl::Status s = release::verifyGzipSingleStream(archive);
  if (s.ok()) {
    s = readArchive(archive, [&](const std::string& name, bool, const std::string& data) {
      std::string n = name;
      // Archive names may start with "./", which git's paths do not; without the cut no such name
      // would match.
      if (absl::StartsWith(n, "./")) n = n.substr(2);
      // Git hashes a blob as "blob ", its size in decimal, a NUL byte and the content, so a 5-byte
      // file is hashed as "blob 5", NUL and its five bytes. The NUL is built as a one-character
      // string because the literal "\0" would be taken as empty. For a symbolic link the data is
      // its target, which is also what git stores.
      got[n] = rt::DigestHex(rt::DigestKind::kSHA1, absl::StrCat("blob ", data.size(), std::string(1, '\0'), data));
    });
  }
  // Comparing the whole maps catches changed, missing and extra files alike. The loops below only
  // pick a path for the message: the first changed or missing one, else the first extra one.
  if (s.ok() && got != want) {
    std::string diff;
    for (const auto& [p, h] : want) {
      auto it = got.find(p);
      if (it == got.end() || it->second != h) {
        diff = p;
        break;
      }
    }
    for (const auto& [p, h] : got) {
      if (diff.empty() && !want.count(p)) diff = p;
    }
    s = absl::DataLossError(absl::StrFormat("it does not hold the tree of %s (first difference: %s)", VersionCommit, diff));
  }
  if (!s.ok()) fatal(absl::StrFormat("security source archive %s: %s", archive, s.message()));
}

// Prepares what the targets share, then builds them all in parallel and waits. The tool, the
// directories, StagingDir, Info and, for a security release, the checked archive must be ready
// before the first task is spawned, since the tasks use them.
void Work::buildReleases() {
  buildReleaseBinary();
  for (const std::string& d : {releaseDir(), Dir + "/release-staging"}) {
    if (absl::Status s = rt::MkdirAll(d, 0777); !s.ok()) fatal(absl::StrFormat("mkdir %s: %s", d, s.message()));
  }
  // Draws names until one is new. When the directory already exists, create_directory returns
  // false without an error and the loop tries again; a real error is fatal.
  for (;;) {
    uint64_t n = 0;
    const std::string r = rt::RandomBytes(8);
    // The eight bytes become one 64-bit number, of which the last ten decimal digits are kept:
    // 12345678901 gives the suffix 2345678901. Reading them as unsigned char keeps bytes from 0x80
    // up from turning negative.
    for (unsigned char c : r) n = n * 256 + c;
    const std::string dir = absl::StrCat(Dir, "/release-staging/", VersionCommit, "_", n % 10000000000ULL);
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) {
      StagingDir = dir;
      break;
    }
    if (ec) fatal(absl::StrFormat("mkdir %s: %s", dir, ec.message()));
  }
  {
    absl::MutexLock l(&releaseMu);
    Info.emplace();
  }
  if (Security) askSecurityArchive();

  rt::TaskGroup tasks;
  for (const std::string& target : releaseTargets()) {
    {
      // Tasks spawned earlier in this loop may already be using Info, so adding an entry needs the
      // lock.
      absl::MutexLock l(&releaseMu);
      (*Info)[target] = ReleaseInfo{};
    }
    // The target's name is copied into the task, which runs on after this loop step; the pointer
    // to this Work stays good because Wait comes before the return.
    auto task = [this, target] {
      // An Abort is caught per target, so the other builds carry on. It is kept both in Errors,
      // which makes the whole run fail below, and in the target's own Msg.
      try {
        buildRelease(target);
      } catch (const Abort& a) {
        std::string stack(absl::StripAsciiWhitespace(a.stack));
        const std::string msg = absl::StrFormat("PANIC: %s\n\n    %s\n", mdEscape(a.value),
                                                absl::StrReplaceAll(stack, {{"\n", "\n    "}}));
        {
          absl::MutexLock l(&releaseMu);
          Errors.push_back(msg);
          (*Info)[target].Msg = msg;
        }
        logf("\n\nBuilding %s: PANIC: %s\n\n%s", target, a.value, a.stack);
      }
    };
    // Each target's task needs room for the release tool's output.
    if (absl::Status s = tasks.Spawn(task, 1 << 20); !s.ok()) {
      logErrorLocking(absl::StrFormat("release %s: starting its task: %s", target, s.message()));
    }
  }
  tasks.Wait();

  absl::MutexLock l(&releaseMu);
  // Both places must be looked at: a build that used up its attempts or a failed upload leaves its
  // error in the outputs, while a caught Abort goes to Errors.
  bool failed = !Errors.empty();
  for (const auto& [t, info] : *Info) {
    for (const auto& o : info.Outputs) failed = failed || !o.Error.empty();
  }
  if (failed) logError("RELEASE BUILD FAILED\n");
}

// Builds one target unless its files are already there, then uploads them. Ordinary failures are
// not returned but written to the target's outputs, where buildReleases finds them. The lock is
// taken only around accesses to Info, never while the tool runs or files are read.
void Work::buildRelease(const std::string& target) {
  rt::log::Printf("BUILDRELEASE %s %s\n", Version, target);
  // Printed on every way out, also when an Abort passes through.
  absl::Cleanup done = [&target] { rt::log::Printf("DONE BUILDRELEASE %s\n", target); };

  const std::vector<ReleaseOutput> outputs = expectedOutputs(target);
  // Whether every expected file is there and whole.
  const auto haveAll = [&] {
    for (const auto& o : outputs) {
      if (!checkReleaseFile(releaseDir() + "/" + o.File).ok()) return false;
    }
    return true;
  };
  bool have = haveAll();
  {
    // The outputs are recorded before the build starts, so a build that gives up has entries to
    // put its error in.
    absl::MutexLock l(&releaseMu);
    (*Info)[target].Outputs = outputs;
  }
  std::vector<std::string> files;
  for (const auto& o : outputs) files.push_back(o.File);
  if (have) {
    logf("release %s: already have %s; not rebuilding files", target, rt::FormatList(files));
  } else {
    rt::Clock& clock = g.clock != nullptr ? *g.clock : rt::RealClock();
    // The tool runs inside the release directory, which is where haveAll looks for its files.
    runner r{this, releaseDir(), {"ZUPATH=" + Dir + "/zupath"}};
    for (int attempt = 1;; ++attempt) {
      runner::Result res = r.runErr(releaseCommand(target));
      // A target is built when the tool succeeded and left every file whole.
      if (res.err.ok() && haveAll()) break;
      // Here "<nil>" means that the tool itself reported success; the files that are missing or
      // damaged are then named after it with their reasons.
      std::string why = res.err.ok() ? "<nil>" : std::string(res.err.message());
      if (res.err.ok()) {
        for (const auto& o : outputs) {
          if (absl::Status s = checkReleaseFile(releaseDir() + "/" + o.File); !s.ok()) {
            why += absl::StrFormat(" (%s: %s)", o.File, s.message());
          }
        }
      }
      logf("release %s:\nerror from cmd/release binary = %s\noutput from cmd/release binary:\n%s", target, why, res.out);
      // Attempts count from 1, so the third failure ends the loop without another wait. Every
      // output of the target gets the error, and the return skips the upload.
      if (attempt == kAttempts) {
        logf("release %s: too many failures\n", target);
        absl::MutexLock l(&releaseMu);
        for (auto& o : (*Info)[target].Outputs) o.Error = absl::StrFormat("release %s: build failed", target);
        return;
      }
      (void)rt::SleepFor(rt::Background(), kRetryDelay.Get(), clock);
    }
  }
  // Without an upload the outputs keep an empty Link and the built files stay on this machine.
  if (Prepare || g.dryRun) return;
  for (size_t i = 0; i < outputs.size(); ++i) {
    ReleaseOutput* o;
    {
      absl::MutexLock l(&releaseMu);
      // The pointer is used after the lock is released, so Outputs must not be resized meanwhile;
      // this task fills it once, above, and afterwards changes only its elements.
      o = &(*Info)[target].Outputs[i];
    }
    // A failed upload is noted on its own output and the loop goes on, so a broken .zip upload
    // does not hold back the .msi.
    if (absl::Status s = uploadStagingRelease(target, o); !s.ok()) {
      logf("release %s: %s", target, s.message());
      absl::MutexLock l(&releaseMu);
      o->Error = std::string(s.message());
    }
  }
}

// Writes the SHA-256 of a built file beside it and uploads both below the version's name. The link
// is set only when both uploads have succeeded, so an output with a link has its digest in the
// bucket too.
absl::Status Work::uploadStagingRelease(const std::string& target, ReleaseOutput* out) {
  if (g.dryRun) return absl::FailedPreconditionError("attempted write operation in dry-run mode");
  std::string file;
  {
    // Only the name is copied under the lock; hashing and uploading run without it, so the other
    // targets are not held up.
    absl::MutexLock l(&releaseMu);
    file = out->File;
  }
  const std::string path = releaseDir() + "/" + file;
  RT_ASSIGN_OR_RETURN(std::string sum, rt::FileDigestHex(rt::DigestKind::kSHA256, path));
  // The digest file holds the bare digest, with no file name and no newline.
  RT_RETURN_IF_ERROR(rt::WriteFile(path + ".sha256", sum, 0666));
  const rt::Context ctx = rt::Background();
  RT_RETURN_IF_ERROR(qcsUpload(ctx, *g.qcs, path, Version + "/" + file));
  RT_RETURN_IF_ERROR(qcsUpload(ctx, *g.qcs, path + ".sha256", Version + "/" + file + ".sha256"));
  absl::MutexLock l(&releaseMu);
  // The path after the base repeats the object name used for the upload, Version and file; the two
  // must change together or the link leads nowhere.
  out->Link = stagingBaseURL() + "/" + Version + "/" + file;
  (void)target;
  return absl::OkStatus();
}

}  // namespace launcho
