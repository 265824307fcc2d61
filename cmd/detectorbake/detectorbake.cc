/*
 * Builds race-detector objects on leased machines and puts them into a checkout. Each row of the
 * platform table carries its complete build script, and Build takes that script through a series
 * of lorrin child processes: lease, upload, run, fetch. The fetched archive goes to WriteSyso,
 * which replaces the object by a rename once the new one is complete. UpdateReadme is a separate
 * step for the caller to take after a successful Build. Platforms may run at the same time; what
 * they share here is the README, guarded by one mutex.
 */
#include "cmd/detectorbake/detectorbake.h"

#include <filesystem>
#include <mutex>
#include <set>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "re2/re2.h"
#include "runtime/backoff.h"
#include "runtime/format.h"
#include "runtime/gzip.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

#include <archive.h>
#include <archive_entry.h>

namespace detectorbake {
namespace {

// The repository settings are read when Platforms() composes the scripts, so a change made
// afterwards does not reach a table already built.
settings::String kZuGitURL("detectorbake.zu_git_url", "https://zu.source.zu.example/zu",
                           "the main toolchain repository the build machines clone");
settings::String kLLVMGitURL("detectorbake.llvm_git_url", "https://github.com/llvm/llvm-project",
                             "the LLVM project's repository the build machines clone");
settings::String kChocoURL("detectorbake.choco_install_url", "https://community.chocolatey.org/install.ps1",
                           "the Windows package manager's web installer the Windows machine runs");
settings::String kChocoSHA256("detectorbake.choco_install_sha256",
                              "0000000000000000000000000000000000000000000000000000000000000000",
                              "SHA-256 (lower-case hex) the Windows package manager's installer must have before "
                              "it is run");
// With the default the pauses grow as 5, 10, 20 and 40 seconds and then stay at the one-minute cap
// that Build sets.
settings::Duration kCreatePause("detectorbake.create_retry_pause", absl::Seconds(5),
                                "first pause between two machine creation attempts (doubling up to a minute)",
                                absl::Milliseconds(1));

// UpdateReadme reads, edits and rewrites the whole file. Without this lock two platforms finishing
// together could both start from the same text, and the later write would drop the other's line.
// It covers one process only.
absl::Mutex readmeMu;

// REV and ZUREV stay as shell variables in the text; Build supplies their values when it runs the
// script. Steps that change directory sit in parentheses, a subshell, so the next line starts from
// the same place again. With set -e the first failing step ends the script, and its failure comes
// back as lorrin's.
std::string bashScript(const std::string& os, const std::string& arch, bool apt, bool clang, bool test) {
  std::string s = "#!/usr/bin/env bash\nset -e\n";
  if (apt) s += "apt-get update\napt-get install -y git g++\n";
  absl::StrAppend(&s, "git clone ", kZuGitURL.Get(), " zu\n");
  s += "(cd zu && git checkout $ZUREV)\n";
  absl::StrAppend(&s, "git clone ", kLLVMGitURL.Get(), " llvm-project\n");
  s += "(cd llvm-project && git checkout $REV)\n";
  // CC=clang applies to this one command. It is for the platforms whose script does not install
  // g++ first.
  absl::StrAppend(&s, "(cd llvm-project/compiler-rt/lib/tsan/zu && ", clang ? "CC=clang " : "", "./buildzu.sh)\n");
  absl::StrAppend(&s, "cp llvm-project/compiler-rt/lib/tsan/zu/race_", os, "_", arch, ".syso zu/src/runtime/race\n");
  // With test false the line stays in the script as a shell comment, so the object is built and
  // copied but race.bash does not run.
  absl::StrAppend(&s, test ? "" : "# ", "(cd zu/src && ./race.bash)\n");
  return s;
}

// The package manager's installer is downloaded, checked against its
// pinned digest, and only then run.
std::string windowsScript() {
  // Batch files have no counterpart to set -e, so the steps that can fail are followed by an
  // errorlevel check that leaves with the same code. A new step needs its own check, or a failure
  // in it would go unnoticed.
  std::string s = "@echo off\r\n";
  // The C++ text \\\" arrives in the batch file as \", which is how a double quote is passed
  // inside the already quoted -Command argument.
  absl::StrAppend(&s,
                  "powershell -NoProfile -ExecutionPolicy Bypass -Command \"[Net.ServicePointManager]::SecurityProtocol "
                  "= [Net.SecurityProtocolType]::Tls12; Invoke-WebRequest -UseBasicParsing -Uri '",
                  kChocoURL.Get(),
                  "' -OutFile \\\"$env:TEMP\\choco-install.ps1\\\"; if ((Get-FileHash -Algorithm SHA256 "
                  "\\\"$env:TEMP\\choco-install.ps1\\\").Hash.ToLower() -ne '",
                  kChocoSHA256.Get(),
                  "') { Write-Error 'installer digest mismatch'; exit 1 }; & \\\"$env:TEMP\\choco-install.ps1\\\"\"\r\n",
                  "if %errorlevel% neq 0 exit /b %errorlevel%\r\n");
  // The running command interpreter keeps the PATH it started with, so the installer's directory
  // is added by hand before choco is called.
  s += "set PATH=%PATH%;%ALLUSERSPROFILE%\\chocolatey\\bin\r\n";
  s += "choco install git -y\r\nif %errorlevel% neq 0 exit /b %errorlevel%\r\n";
  s += "choco install mingw --version 5.3.0 -y\r\nif %errorlevel% neq 0 exit /b %errorlevel%\r\n";
  // A batch file started without call does not return to its caller, and the rest of this script
  // would be skipped. The same holds for build.bat and race.bat below.
  s += "call refreshenv\r\n";
  absl::StrAppend(&s, "git clone ", kZuGitURL.Get(), " zu\r\nif %errorlevel% neq 0 exit /b %errorlevel%\r\n");
  s += "cd zu\r\ngit checkout %ZUREV%\r\nif %errorlevel% neq 0 exit /b %errorlevel%\r\ncd ..\r\n";
  absl::StrAppend(&s, "git clone ", kLLVMGitURL.Get(), " llvm-project\r\nif %errorlevel% neq 0 exit /b %errorlevel%\r\n");
  s += "cd llvm-project\r\ngit checkout %REV%\r\nif %errorlevel% neq 0 exit /b %errorlevel%\r\ncd ..\r\n";
  // The five ".." undo the five directories entered on the way to zu, so the xcopy paths below
  // start from the top again.
  s += "cd llvm-project\\compiler-rt\\lib\\tsan\\zu\r\ncall build.bat\r\nif %errorlevel% neq 0 exit /b %errorlevel%\r\n"
       "cd ..\\..\\..\\..\\..\r\n";
  // /Y overwrites the object already in the checkout without asking, as nobody is there to answer.
  s += "xcopy llvm-project\\compiler-rt\\lib\\tsan\\zu\\race_windows_amd64.syso zu\\src\\runtime\\race\\"
       "race_windows_amd64.syso /Y\r\nif %errorlevel% neq 0 exit /b %errorlevel%\r\n";
  s += "cd zu/src\r\ncall race.bat\r\nif %errorlevel% neq 0 exit /b %errorlevel%\r\n";
  return s;
}

// A writer that copies to standard error too (lorrin's live output).
class Tee : public rt::Writer {
 public:
  Tee(rt::Writer* buf, bool live) : buf_(buf), live_(live) {}
  // The result is the buffer's alone; a failed write to standard error does not disturb the
  // child's output. The mutex covers one Tee, and two of them may share a buffer, which is why
  // LockedBuffer has a lock of its own.
  absl::Status Write(std::string_view d) override {
    std::lock_guard<std::mutex> l(mu_);
    if (live_) rt::Stderr()->Write(d).IgnoreError();
    return buf_->Write(d);
  }

 private:
  std::mutex mu_;
  rt::Writer* buf_;
  bool live_;
};

// A text buffer written from two pipes at once.
class LockedBuffer : public rt::Writer {
 public:
  absl::Status Write(std::string_view d) override {
    std::lock_guard<std::mutex> l(mu_);
    s_.append(d);
    return absl::OkStatus();
  }
  std::string str() {
    // Returns a copy made under the lock, so the text stays valid if more is written later.
    std::lock_guard<std::mutex> l(mu_);
    return s_;
  }

 private:
  std::mutex mu_;
  std::string s_;
};

}  // namespace

// Inst is left empty in each row, which is what makes Build lease a machine. The Linux rows
// install git and g++ through apt, the other Unix rows build with clang, and linux/ppc64le and
// netbsd/amd64 leave race.bash commented out.
std::vector<Platform> Platforms() {
  return {
      {.OS = "freebsd", .Arch = "amd64", .Type = "freebsd-amd64-race",
       .Script = bashScript("freebsd", "amd64", false, true, true)},
      {.OS = "darwin", .Arch = "amd64", .Type = "darwin-amd64-10_12",
       .Script = bashScript("darwin", "amd64", false, true, true)},
      {.OS = "linux", .Arch = "amd64", .Type = "linux-amd64-race", .Script = bashScript("linux", "amd64", true, false, true)},
      {.OS = "linux", .Arch = "ppc64le", .Type = "linux-ppc64le-taskling",
       .Script = bashScript("linux", "ppc64le", true, false, false)},
      {.OS = "linux", .Arch = "arm64", .Type = "linux-arm64-packet",
       .Script = bashScript("linux", "arm64", true, false, true)},
      {.OS = "netbsd", .Arch = "amd64", .Type = "netbsd-amd64-9_0",
       .Script = bashScript("netbsd", "amd64", false, true, false)},
      {.OS = "windows", .Arch = "amd64", .Type = "windows-amd64-race", .Script = windowsScript()},
  };
}

// "all" counts only as the entire value; in "all,linux/amd64" it is an unknown piece. Names must
// match exactly, and repeated ones collapse in the map. An empty value splits into one empty piece
// and is therefore refused.
absl::StatusOr<std::map<std::string, bool>> parsePlatformsFlag(const std::string& value,
                                                               const std::vector<Platform>& table) {
  std::map<std::string, bool> enabled;
  if (value == "all") {
    for (const auto& p : table) enabled[p.Name()] = true;
    return enabled;
  }
  // Bad pieces are gathered before failing so that one message names them all:
  // "plan9/386,,linux/amd64" reports "plan9/386" and "".
  std::vector<std::string> bad;
  const std::vector<std::string> pieces = absl::StrSplit(value, ',');
  for (const std::string& piece : pieces) {
    bool found = false;
    for (const auto& p : table) {
      if (p.Name() == piece) {
        enabled[piece] = true;
        found = true;
      }
    }
    if (!found) bad.push_back(piece);
  }
  if (!bad.empty()) {
    std::vector<std::string> quoted;
    for (const auto& b : bad) quoted.push_back(rt::Quote(b));
    std::string msg = absl::StrCat("Unrecognized platforms: [", absl::StrJoin(quoted, " "), "]. Supported platforms are:\n");
    for (const auto& p : table) absl::StrAppend(&msg, "\t", p.OS, "/", p.Arch, "\n");
    return absl::InvalidArgumentError(msg);
  }
  return enabled;
}

absl::StatusOr<std::string> Platform::Lorrin(const rt::Context& ctx, const Options& o,
                                             const std::vector<std::string>& args) const {
  rt::log::Printf("%s: lorrin [%s]", Name(), absl::StrJoin(args, " "));
  const bool gettar = !args.empty() && args[0] == "gettar";
  std::vector<std::string> argv = {"lorrin"};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command c(argv);
  c.ctx = ctx;
  LockedBuffer out, errBuf;
  // gettar's standard output is a binary archive, so it must not reach the log, the terminal or be
  // mixed with messages; its standard error gets a separate buffer. For other commands both
  // streams end in out, and the returned string holds both.
  LockedBuffer& shown = gettar ? errBuf : out;
  Tee liveErr(&shown, o.live);
  Tee liveOut(&out, o.live && !gettar);
  c.stdout_writer = &liveOut;
  c.stderr_writer = &liveErr;
  auto st = c.Run();
  // Two failures become one status: the child could not be run, or it ran and ended badly, in
  // which case the text is its exit state, such as "exit status 1".
  absl::Status err = st.ok() ? (st->Success() ? absl::OkStatus() : absl::UnknownError(st->String())) : st.status();
  if (!err.ok()) {
    // Cancellation is reported before the child's own failure, so the caller sees "context
    // canceled" rather than the exit state of a child that was stopped.
    if (!ctx.Err().ok()) return ctx.Err();
    rt::log::Printf("%s: lorrin [%s] failed:\n%s", Name(), absl::StrJoin(args, " "), shown.str());
    return err;
  }
  const std::string text = shown.str();
  if (text.empty()) {
    rt::log::Printf("%s: lorrin [%s] succeeded: <no output>", Name(), absl::StrJoin(args, " "));
  } else {
    rt::log::Printf("%s: lorrin [%s] succeeded:\n%s", Name(), absl::StrJoin(args, " "), text);
  }
  return out.str();
}

absl::Status Platform::Build(const rt::Context& ctx, const Options& o) {
  // Tells a machine leased here from one the caller named in Inst; only the former is destroyed.
  // Inst keeps the name afterwards, so a Platform value serves for one Build.
  bool created = false;
  rt::Clock& clock = o.clock != nullptr ? *o.clock : rt::RealClock();
  rt::Backoff pause(kCreatePause.Get(), absl::Minutes(1), clock);
  absl::Status last;
  while (Inst.empty()) {
    auto name = Lorrin(ctx, o, {"create", "-status=false", Type});
    if (!name.ok()) {
      // When the context ends during a later attempt, the earlier creation error is returned,
      // because it says why there was still no machine.
      if (!ctx.Err().ok()) return last.ok() ? name.status() : last;
      rt::log::Printf("%s: instance creation failed, retrying", Name());
      last = name.status();
      // A pause between attempts: a failing coordinator is not asked again at once.
      if (!pause.Wait(ctx).ok()) return last;
      continue;
    }
    // The whole output becomes the machine's name once the blanks at its ends are removed, so
    // create must print nothing else.
    Inst = std::string(absl::StripAsciiWhitespace(*name));
    created = true;
  }
  // Registered before the first step that can fail. It uses the background context because ctx may
  // already be cancelled, and a child started with it would not get to release the machine.
  absl::Cleanup destroy = [&] {
    if (created) Lorrin(rt::Background(), o, {"destroy", Inst}).IgnoreError();
  };
  rt::log::Printf("%s: using instance %s", Name(), Inst);
  RT_RETURN_IF_ERROR(Lorrin(ctx, o, {"put14", Inst}).status());

  auto dir = rt::MakeTempDir("detectorbake");
  if (!dir.ok()) return rt::Errorf("failed to create temp file: %s", dir.status().message());
  // Cleanups run in reverse order: the temporary directory goes first, then the machine.
  absl::Cleanup removeTemp = [&] { rt::RemoveAll(*dir).IgnoreError(); };
  const std::string script = *dir + "/" + ScriptName();
  if (absl::Status s = rt::WriteFile(script, Script, 0600); !s.ok()) {
    return rt::Errorf("failed to write temp file: %s", s.message());
  }
  // The local copy is readable by its owner only and not executable; the mode given here makes the
  // copy on the machine executable for the run step.
  RT_RETURN_IF_ERROR(Lorrin(ctx, o, {"put", "-mode=0700", Inst, script, ScriptName()}).status());
  RT_RETURN_IF_ERROR(
      Lorrin(ctx, o, {"run", "-e=REV=" + o.rev, "-e=ZUREV=" + o.zuRev, Inst, ScriptName()}).status());
  RT_ASSIGN_OR_RETURN(std::string archive, Lorrin(ctx, o, {"gettar", "-dir=zu/src/runtime/race/" + Basename(), Inst}));
  // The checkout is touched only here, after every remote step has succeeded, so an earlier
  // failure leaves the old object in place.
  RT_RETURN_IF_ERROR(WriteSyso(o.zuroot + "/src/runtime/race/" + Basename(), archive));
  rt::log::Printf("%s: build completed", Name());
  return absl::OkStatus();
}

// GzipReader does the decompression, so libarchive needs only its tar formats and pulls plain tar
// bytes through readCB. The path is opened for nothing until a first entry has been found.
absl::Status WriteSyso(const std::string& path, const std::string& archive) {
  rt::StringReader in(archive);
  rt::GzipReader zr(&in);
  if (absl::Status s = zr.Init(); !s.ok()) return rt::Errorf("failed to read gzip archive: %s", s.message());
  struct archive* a = archive_read_new();
  absl::Cleanup freeArchive = [a] { archive_read_free(a); };
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  struct Src {
    rt::Reader* r;
    char buf[64 << 10];
  } src{&zr, {}};
  // Follows libarchive's contract: a positive count is a block, 0 is the end of input and -1 an
  // error whose text was set beforehand. The block must stay valid until the next call, hence the
  // buffer in src rather than in the lambda.
  auto readCB = [](struct archive* ar, void* p, const void** out) -> la_ssize_t {
    auto* s = static_cast<Src*>(p);
    auto n = s->r->Read(s->buf, sizeof(s->buf));
    if (!n.ok()) {
      archive_set_error(ar, EIO, "%s", std::string(n.status().message()).c_str());
      return -1;
    }
    *out = s->buf;
    return static_cast<la_ssize_t>(*n);
  };
  archive_entry* e = nullptr;
  if (archive_read_open(a, &src, nullptr, readCB, nullptr) != ARCHIVE_OK ||
      archive_read_next_header(a, &e) != ARCHIVE_OK) {
    // An archive without entries ends normally and sets no error text, which is reported as "EOF".
    const char* msg = archive_error_string(a);
    return rt::Errorf("failed to read tar archive: %s", msg != nullptr ? msg : "EOF");
  }
  // The temporary file lies in the same directory so that the rename stays within one file system.
  const std::string tmp = path + ".tmp";
  auto f = rt::File::Create(tmp, 0666);
  if (!f.ok()) return rt::Errorf("failed to open race runtime: %s", f.status().message());
  // Each failure after the file was created must leave through here, or the .tmp file would stay
  // behind.
  auto fail = [&](const std::string& what) {
    (*f)->Close().IgnoreError();
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return rt::Errorf("failed to write race runtime: %s", what);
  };
  char buf[64 << 10];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof(buf));
    // A cut or damaged archive shows up here as a negative count, not as an early 0, so a partial
    // object is never renamed into place.
    if (n < 0) {
      const char* msg = archive_error_string(a);
      return fail(msg != nullptr ? msg : "read error");
    }
    if (n == 0) break;
    if (absl::Status s = (*f)->Write(std::string_view(buf, static_cast<size_t>(n))); !s.ok()) {
      return fail(std::string(s.message()));
    }
  }
  // Checked before the rename, because a delayed write error may only appear on closing.
  if (absl::Status s = (*f)->Close(); !s.ok()) return fail(std::string(s.message()));
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(ec.message());
  return absl::OkStatus();
}

absl::Status Platform::UpdateReadme(const Options& o) const {
  absl::MutexLock l(&readmeMu);
  const std::string path = o.zuroot + "/src/runtime/race/README";
  auto text = rt::ReadFile(path);
  // Returned, not fatal: the other platforms still give their machines back.
  if (!text.ok()) return rt::Errorf("bad -zuroot? %s", text.status().message());
  const std::string line = absl::StrCat(Basename(), " built with LLVM ", o.rev, " and Zu ", o.zuRev, ".");
  // (?m) lets ^ and $ match at each line, and QuoteMeta keeps the dot in the object's name
  // literal. Only lines with lower-case hex revisions match; for any other the new line is
  // appended instead.
  RE2 re("(?m)^" + RE2::QuoteMeta(Basename()) + " built with LLVM [0-9a-f]+ and Zu [0-9a-f]+.$");
  if (!re.ok()) return rt::Errorf("%s", re.error());
  std::string out = *text;
  if (RE2::PartialMatch(out, re)) {
    // In an RE2 replacement a backslash starts a group reference, so each one in the text is
    // doubled.
    std::string escaped = absl::StrReplaceAll(line, {{"\\", "\\\\"}});
    RE2::GlobalReplace(&out, re, escaped);
  } else {
    out += line + "\n";
  }
  return rt::WriteFile(path, out, 0640);
}

}  // namespace detectorbake
