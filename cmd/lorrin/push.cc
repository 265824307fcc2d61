// lorrin push: the machine's "zu" tree made to match the local toolchain
// tree, sending new and changed files as one archive and deleting what the
// local tree no longer has.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "cmd/lorrin/lorrin.h"
#include "dovazul/dovazul.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "taskling/client.h"
#include "taskling/filemode.h"

namespace lorrin {

namespace {

// Makes the remote "zu" directory follow the local tree by comparing SHA-1 digests. push first
// lists the machine's files, installs the bootstrap toolchain if it is absent, and then walks the
// local tree into a map with the same relative keys. Remote entries without a local counterpart
// are deleted, and after that the missing or differing files go up in one archive from
// generateDeltaTgz. A single IgnoreChecker answers for both the walk and the deletion pass, so
// ignored paths are left alone on either side.
const std::set<std::string> kNeverDelete = {"VERSION",
                                            "src/zu/build/zczu.zu",
                                            "src/cmd/czu/zdefaultcc.zu",
                                            "src/cmd/zu/internal/cfg/zosarch.zu",
                                            "src/runtime/internal/sys/zversion.zu",
                                            "src/cmd/zu/internal/cfg/zdefaultcc.zu",
                                            "src/cmd/internal/objabi/zbootstrap.zu"};
// Matched against exact paths relative to the root. The three files also in kNeverDelete are
// neither sent nor removed, so each side keeps its own; VERSION.cache is only held back from
// sending.
const std::set<std::string> kNeverSend = {"VERSION.cache", "src/zu/build/zczu.zu",
                                          "src/runtime/internal/sys/zversion.zu",
                                          "src/cmd/internal/objabi/zbootstrap.zu"};
// Its length, 18 bytes, is written out again where generateDeltaTgz adds the entry; change both
// together.
constexpr char kFakeVersion[] = "devel lorrin.XXXXX";

// git check-ignore, one query at a time, run in the tree's root so that
// the paths are judged against the tree's own ignore rules.
class IgnoreChecker {
 public:
  explicit IgnoreChecker(const std::string& root) {
    auto [inR, inW] = rt::Pipe();
    auto [outR, outW] = rt::Pipe();
    in_ = inW;
    out_ = outR;
    inReader_ = inR;
    outWriter_ = outW;
    // With -v and -n git answers every query, even when no pattern matches, so a reader can count
    // on one reply per path. With -z the fields end in NUL, so names with newlines or quotes come
    // back unchanged.
    cmd_ = std::make_unique<rt::Command>(std::vector<std::string>{"git", "check-ignore", "--stdin", "-n", "-v", "-z"});
    cmd_->dir = root;
    std::vector<std::string> env = rt::Environ();
    // Makes git flush each answer. Otherwise it could hold the answer in its buffer while Ignored
    // waits for it and sends nothing more, and both would block.
    env.push_back("GIT_FLUSH=1");
    cmd_->env = env;
    cmd_->stdin_reader = inReader_.get();
    cmd_->stdout_writer = outWriter_.get();
    if (!cmd_->Start().ok()) {
      failed_ = true;
      return;
    }
    br_ = std::make_unique<rt::BufReader>(*out_, 4096);
    // When git ends (it does on a path it cannot judge), its answers end:
    // the reader sees the end of the stream instead of waiting for ever.
    // The process is reaped by Wait once our input to it is closed too.
    const int pid = cmd_->Pid();
    auto st = rt::Spawn([this, pid] {
      siginfo_t info;
      // WNOWAIT only observes the exit and leaves the process to be reaped by Wait below. The loop
      // repeats solely when a signal interrupts the call.
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      outWriter_->Close().IgnoreError();
      cmd_->Wait().IgnoreError();
      done_.Fire();
    });
    // Without the task nothing would reap git or fire done_, so that is settled here, and started_
    // stays false to keep the destructor from waiting.
    if (!st.ok()) {
      cmd_->Kill().IgnoreError();
      cmd_->Wait().IgnoreError();
      failed_ = true;
      return;
    }
    started_ = true;
  }
  ~IgnoreChecker() {
    // Both pipes are closed first because the task's Wait needs git's input to end. The destructor
    // then waits for done_, since the task still uses cmd_, outWriter_ and this object.
    in_->Close().IgnoreError();
    out_->Close().IgnoreError();
    if (started_) {
      cmd_->Kill().IgnoreError();
      done_.Wait();
    }
  }

  // Whether git ignores path (relative to the root).
  bool Ignored(const std::string& path) {
    // After a failure, each later path counts as not ignored, without asking git again.
    if (failed_) return false;
    std::string q = path;
    q.push_back('\0');
    in_->Write(q).IgnoreError();
    std::string fields[4];
    for (auto& f : fields) {
      if (!readField(&f)) {
        failed_ = true;
        return false;
      }
    }
    // Queries go one at a time, so the reply must name the path just sent. A mismatch means the
    // stream is out of step and later answers would be credited to the wrong files.
    if (fields[3] != path) {
      rt::log::Fatalf("git check-ignore path did not roundtrip, got %s sent %s", fields[3], path);
    }
    return !fields[0].empty();
  }

 private:
  // Reads up to the next NUL, which is dropped. False means an error or the end of the stream, and
  // out may then hold part of a field.
  bool readField(std::string* out) {
    out->clear();
    char c;
    for (;;) {
      auto n = br_->Read(&c, 1);
      if (!n.ok() || *n == 0) return false;
      if (c == '\0') return true;
      out->push_back(c);
    }
  }

  std::unique_ptr<rt::Command> cmd_;
  std::shared_ptr<rt::PipeWriter> in_;
  std::shared_ptr<rt::PipeReader> out_;
  // git's ends of the pipes. cmd_ holds bare pointers to them, so they must live until the process
  // has been reaped.
  std::shared_ptr<rt::PipeReader> inReader_;
  std::shared_ptr<rt::PipeWriter> outWriter_;
  std::unique_ptr<rt::BufReader> br_;
  bool failed_ = false, started_ = false;
  // Fired as the task's last use of this object; after that the members may be destroyed.
  rt::Event done_;
};

// st comes from lstat, so it describes a symbolic link itself; sha1 stays empty for anything but a
// regular file.
struct fileInfo {
  struct stat st;
  std::string sha1;
};

}  // namespace

// Judges the last path component only: "a/#b" matches but "#b/a" does not, so files inside a
// directory with such a name are judged by their own names.
bool isEditorBackup(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (absl::StartsWith(base, ".") && absl::EndsWith(base, ".swp")) return true;
  if (absl::EndsWith(path, "~") || absl::EndsWith(path, "#")) return true;
  return absl::StartsWith(base, "#") || absl::StartsWith(base, ".#");
}

absl::StatusOr<std::string> generateDeltaTgz(const std::string& root, const std::vector<std::string>& paths) {
  dovazul::FileList fl;
  for (const auto& p : paths) {
    dovazul::TarHeader h;
    h.name = p;
    // Chosen by name before the disk is touched, so root need not contain a VERSION file.
    if (p == "VERSION") {
      h.mode = 0644;
      fl.AddRegular(h, 18, std::make_shared<dovazul::StringReaderAt>(kFakeVersion));
      continue;
    }
    const std::string full = root + "/" + p;
    auto f = rt::File::Open(full);
    if (!f.ok()) return f.status();
    struct stat st;
    // Taken from the open descriptor, so size and mode belong to the file being read even if its
    // path is replaced meanwhile.
    if (::fstat((*f)->fd(), &st) != 0) return rt::ErrnoError(errno, "stat " + full);
    // Drops the file-type bits and keeps the permission and special bits: 0100755 becomes 0755.
    h.mode = st.st_mode & 07777;
    h.mod_time = absl::FromUnixSeconds(st.st_mtime);
    h.uid = static_cast<int>(st.st_uid);
    h.gid = static_cast<int>(st.st_gid);
    auto content = rt::ReadAllAtMost(**f, st.st_size);
    if (!content.ok()) return rt::Errorf("error copying contents of %s: %s", p, std::string(content.status().message()));
    // The entry is declared with st_size bytes, so a file that shrank after fstat must fail here
    // rather than yield too little data.
    if (static_cast<int64_t>(content->size()) < st.st_size) {
      return rt::Errorf("error copying contents of %s: unexpected EOF", p);
    }
    fl.AddRegular(h, st.st_size, std::make_shared<dovazul::StringReaderAt>(std::move(*content)));
  }
  auto tgz = fl.TarGz();
  auto all = rt::ReadAll(*tgz);
  tgz->Close().IgnoreError();
  return all;
}

// A dry run still lists, hashes and builds the archive; it skips only the bootstrap install, the
// deletion and the upload.
absl::Status push(const std::vector<std::string>& args) {
  rt::FlagSet fs("push");
  bool dryRun = false;
  fs.Bool(&dryRun, "dry-run", false, "print what would be done only");
  const std::vector<std::string> u = {"push usage: lorrin push <instance>"};
  auto words = parseCommandFlags(fs, u, args);
  std::string root = rt::Getenv("ZUROOT");
  if (root.empty()) {
    rt::Command c({"zu", "env", "ZUROOT"});
    std::string out;
    if (auto s = c.Output(&out); !s.ok()) return rt::Errorf("failed to get ZUROOT from zu env: %s", std::string(s.message()));
    root = std::string(absl::StripAsciiWhitespace(out));
    if (root.empty()) return rt::Errorf("Failed to get $ZUROOT from environment or zu env");
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // commandUsage does not return, so words[0] exists below.
  if (words.size() != 1) commandUsage(fs, u);
  RT_ASSIGN_OR_RETURN(Selected s, clientAndCondConf(words[0], true));

  std::map<std::string, taskling::DirEntry> remote;
  bool haveBootstrap = false;
  taskling::ListDirOpts lo;
  lo.Recursive = true;
  lo.Digest = true;
  // What is not listed can't become a candidate for deletion, so the machine's own zu/pkg and
  // zu/bin survive, matching the top-level directories the walk skips.
  lo.Skip = {"zu/pkg", "zu/bin", "zu1.4/src", "zu1.4/pkg"};
  absl::Status ls = s.client->ListDir(rt::Background(), ".", lo, [&](const taskling::DirEntry& e) {
    const std::string n = e.Name();
    if (absl::StartsWith(n, "zu1.4/")) {
      haveBootstrap = true;
    } else if (absl::StartsWith(n, "zu/")) {
      // Cutting "zu/" makes the keys comparable with the local ones: "zu/src/a.zu" becomes
      // "src/a.zu". The entry "zu/" itself becomes an empty key.
      remote.emplace(n.substr(3), e);
    }
  });
  if (!ls.ok()) return rt::Errorf("error listing taskling's existing files: %s", std::string(ls.message()));

  if (!haveBootstrap) {
    const std::string url = s.conf->ZuBootstrapURL(*buildEnv());
    if (!url.empty()) {
      rt::log::Printf("installing zu1.4");
      if (dryRun) {
        rt::log::Printf("(Dry-run) Would have pushed zu1.4");
      } else {
        RT_RETURN_IF_ERROR(s.client->PutTarFromURL(rt::Background(), url, "zu1.4"));
      }
    }
  }

  IgnoreChecker ignored(root);
  std::map<std::string, fileInfo> local;
  // The walk: depth first, each directory's entries in byte order.
  std::function<absl::Status(const std::string&)> walk = [&](const std::string& rel) -> absl::Status {
    const std::string full = rel.empty() ? root : root + "/" + rel;
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& de : std::filesystem::directory_iterator(full, ec)) names.push_back(de.path().filename().string());
    if (ec) return rt::Errorf("lstat %s: %s", full, ec.message());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      // lstat keeps the walk from following links, so a linked directory can't lead it out of the
      // tree or round in a circle.
      if (::lstat((root + "/" + r).c_str(), &st) != 0) return rt::ErrnoError(errno, "lstat " + root + "/" + r);
      const bool isDir = S_ISDIR(st.st_mode);
      // A directory with a backup-like name is not recorded itself, but its contents are still
      // walked.
      if (isEditorBackup(r)) {
        if (isDir) RT_RETURN_IF_ERROR(walk(r));
        continue;
      }
      // Applies at the top level only; src/bin, for example, is walked as usual.
      if (isDir && (r == "bin" || r == "pkg" || r == ".git")) continue;
      if (ignored.Ignored(r)) continue;
      fileInfo fi{st, ""};
      if (S_ISREG(st.st_mode)) {
        auto d = rt::FileDigestHex(rt::DigestKind::kSHA1, root + "/" + r);
        if (!d.ok()) return d.status();
        fi.sha1 = *d;
      }
      // Directories are recorded too, or the deletion pass would take their remote counterparts
      // for leftovers.
      local[r] = fi;
      if (isDir) RT_RETURN_IF_ERROR(walk(r));
    }
    return absl::OkStatus();
  };
  if (auto w = walk(""); !w.ok()) return rt::Errorf("error enumerating local ZUROOT files: %s", std::string(w.message()));

  std::vector<std::string> toDel;
  for (const auto& [rel, e] : remote) {
    // These stay on the machine even when the local tree lacks them, as with the fake VERSION
    // after a first push.
    if (kNeverDelete.count(rel)) continue;
    std::string p = rel;
    while (!p.empty() && p.back() == '/') p.pop_back();
    // The tree's own entry is never deleted (and git refuses an empty path).
    if (p.empty()) continue;
    // An ignored file that exists only on the machine, such as src/skip.log, is kept.
    if (ignored.Ignored(rel)) continue;
    if (local.count(p)) continue;
    toDel.push_back("zu/" + p);
  }
  if (!toDel.empty()) {
    std::sort(toDel.begin(), toDel.end());
    std::vector<std::string> quoted;
    for (const auto& d : toDel) quoted.push_back(rt::Quote(d));
    const std::string shown = "[" + absl::StrJoin(quoted, " ") + "]";
    if (dryRun) {
      rt::log::Printf("(Dry-run) Would have deleted remote files: %s", shown);
    } else {
      rt::log::Printf("Deleting remote files: %s", shown);
      // Deletion comes before the upload, and a failure here returns before any changed file is
      // sent.
      if (auto d = s.client->RemoveAll(rt::Background(), toDel); !d.ok()) {
        return rt::Errorf("Deleting remote unwanted files: %s", std::string(d.message()));
      }
    }
  }

  std::vector<std::string> toSend;
  int missing = 0;
  for (const auto& [rel, fi] : local) {
    if (kNeverSend.count(rel)) continue;
    // Directories are passed over silently, so an empty one is not sent; links and other special
    // files are logged and skipped.
    if (!S_ISREG(fi.st.st_mode)) {
      if (!S_ISDIR(fi.st.st_mode)) {
        rt::log::Printf("Ignoring local non-regular, non-directory file %s: %s", rel, taskling::filemode::ModeString(taskling::filemode::ModeFromStat(fi.st)));
      }
      continue;
    }
    auto it = remote.find(rel);
    if (it != remote.end()) {
      // The digest alone decides: a changed mode or modification time does not cause a file to be
      // sent.
      if (it->second.Digest() == fi.sha1) continue;
      rt::log::Printf("Remote's %s digest is %s; want %s", rel, rt::Quote(it->second.Digest()), rt::Quote(fi.sha1));
    } else {
      // Only the first five are named. With 8 missing files there are five such lines, then one
      // giving the total of 8.
      if (++missing <= 5) rt::log::Printf("Remote doesn't have %s", rt::Quote(rel));
    }
    toSend.push_back(rel);
  }
  if (missing > 5) rt::log::Printf("Remote doesn't have %d files (only showed %d).", missing, 5);
  if (!remote.count("VERSION")) {
    rt::log::Printf("Remote lacks a VERSION file; sending a fake one");
    // A local VERSION may already be in the list; the search keeps it from entering the archive
    // twice.
    if (std::find(toSend.begin(), toSend.end(), "VERSION") == toSend.end()) toSend.push_back("VERSION");
  }
  // Must follow the VERSION check, which can add the only entry.
  if (toSend.empty()) return absl::OkStatus();
  std::sort(toSend.begin(), toSend.end());
  RT_ASSIGN_OR_RETURN(std::string tgz, generateDeltaTgz(root, toSend));
  rt::log::Printf("Uploading %d new/changed files; %d byte .tar.gz", toSend.size(), tgz.size());
  if (dryRun) {
    rt::log::Printf("(Dry-run mode; not doing anything.");
    return absl::OkStatus();
  }
  // Moves the archive out of tgz, so its size has to be logged before this.
  auto body = std::make_shared<rt::StringReader>(std::move(tgz));
  if (auto p = s.client->PutTar(rt::Background(), body, "zu"); !p.ok()) {
    return rt::Errorf("writing tarball to taskling: %s", std::string(p.message()));
  }
  return absl::OkStatus();
}

}  // namespace lorrin
