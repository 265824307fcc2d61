/*
 * Serves a machine's work directory over HTTP: callers unpack archives into it, write, list and
 * remove files, fetch it back as a tarball, and halt the machine. Handler builds the routing table
 * and puts RequirePassword in front of the handlers that need it. The file handlers check the
 * relative path they are given, open the work directory as a descriptor and mostly work beneath
 * that descriptor through helpers. Errors found before output starts become a Refuse answer; once
 * a stream is under way, Abort is the remaining signal. Halting runs in a spawned task, so the
 * request is answered first.
 */
#include "cmd/taskling/agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/taskling/archive.h"
#include "cmd/taskling/fsutil.h"
#include "runtime/gzip.h"
#include "cmd/taskling/httperror.h"
#include "cmd/taskling/serveutil.h"
#include "pargzip/pargzip.h"
#include "runtime/format.h"
#include "runtime/digest.h"
#include "runtime/http/client.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace taskling_agent {
namespace {

settings::Setting kHaltCommand("taskling.halt_command", "/bin/halt",
                               "program that halts the machine (run with -n -f -p) on /halt");
settings::Setting kRebootCommand("taskling.reboot_command", "reboot", "program that reboots the machine on /halt");

using rt::http::Request;
using rt::http::ResponseWriter;

// The machine's "linux-<arch>", looked up once (it answers every "/").
const std::string& OSArch() {
  // The local static is initialised once even when requests race for it. If uname fails the answer
  // stays "linux-amd64"; "armv7l" becomes "arm" by its prefix, and an unlisted machine such as
  // "riscv64" passes through unchanged.
  static const std::string os_arch = [] {
    struct utsname u {};
    std::string arch = "amd64";
    if (uname(&u) == 0) {
      std::string m = u.machine;
      if (m == "x86_64") arch = "amd64";
      else if (m == "aarch64") arch = "arm64";
      else if (m == "i386" || m == "i686") arch = "386";
      else if (m.rfind("arm", 0) == 0) arch = "arm";
      else arch = m;
    }
    return "linux-" + arch;
  }();
  return os_arch;
}

// "2020-05-21T10:11:12Z"
std::string RFC3339(time_t t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", absl::FromTimeT(t), absl::UTCTimeZone());
}

// A text listing of the process's threads: id, name, state and where each
// waits in the kernel.
std::string ThreadDump(size_t limit) {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return "no thread information\n";
  std::set<long> tids;
  while (struct dirent* e = readdir(d)) {
    long t;
    // "." and ".." fail the number parse and drop out here. The set puts the ids in ascending
    // order, which readdir does not promise.
    if (absl::SimpleAtoi(e->d_name, &t)) tids.insert(t);
  }
  closedir(d);
  for (long t : tids) {
    std::string base = absl::StrCat("/proc/self/task/", t, "/");
    // A thread can end between the listing and these reads, so each file that cannot be read has a
    // fallback instead of failing the dump.
    std::string comm(absl::StripTrailingAsciiWhitespace(rt::ReadFile(base + "comm").value_or("?")));
    std::string wchan = rt::ReadFile(base + "wchan").value_or("");
    std::string state = "?";
    auto st = rt::ReadFile(base + "status");
    if (st.ok()) {
      size_t i = st->find("State:");
      if (i != std::string::npos) {
        size_t j = st->find('\n', i);
        // "State:" is 6 characters long, so for "State:\tS (sleeping)" the slice starts at the tab
        // and stops before the newline; stripping leaves "S (sleeping)".
        state = std::string(absl::StripAsciiWhitespace(st->substr(i + 6, j - i - 6)));
      }
    }
    absl::StrAppend(&out, "thread ", t, " [", comm, "] ", state, "\n");
    if (!wchan.empty() && wchan != "0") absl::StrAppend(&out, "\twaiting in ", wchan, "\n");
    auto stack = rt::ReadFile(base + "stack");
    if (stack.ok()) absl::StrAppend(&out, *stack);
    out += "\n";
    // Checked after a whole thread is added, so the text can overshoot by part of one entry; the
    // resize below cuts it to exactly limit bytes.
    if (out.size() >= limit) break;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The answer of /status.
struct StatusAnswer {
  int64_t Version = 0;
};
RT_JSON_RECORD(StatusAnswer, Field("Version", &R::Version));

}  // namespace

// Wraps h in a check of the request's basic-auth password; the user name is not looked at. The
// returned handler owns its copies of both arguments. An empty password turns the check off, and
// every request then reaches h.
rt::http::Handler RequirePassword(std::string password, rt::http::Handler h) {
  return [password = std::move(password), h = std::move(h)](ResponseWriter& w, Request& r) {
    if (!password.empty()) {
      auto auth = r.BasicAuth();
      // The lengths must be equal before CRYPTO_memcmp runs, because it reads password.size()
      // bytes from both sides. Unlike ==, its running time does not depend on where the bytes
      // differ.
      if (!auth || auth->second.size() != password.size() ||
          CRYPTO_memcmp(auth->second.data(), password.data(), password.size()) != 0) {
        Refuse(w, "invalid password", 403);
        return;
      }
    }
    h(w, r);
  };
}

Agent::Agent(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.exit) {
    // _Exit skips destructors and exit handlers, so threads still running do not meet destroyed
    // statics. It may also skip flushing stdio, hence the fflush of all streams first. An exit
    // function already set in the Config is kept.
    cfg_.exit = [](int code) {
      std::fflush(nullptr);
      std::_Exit(code);
    };
  }
}

// The handlers capture this, so the Agent must outlive the returned function. The routing table is
// held by shared_ptr and lives as long as any copy of that function. The password is copied in
// here, when the table is built.
rt::http::Handler Agent::Handler() {
  auto mux = std::make_shared<rt::http::ServeMux>();
  auto bind = [this](void (Agent::*m)(ResponseWriter&, Request&)) {
    return [this, m](ResponseWriter& w, Request& r) { (this->*m)(w, r); };
  };
  auto protect = [&](void (Agent::*m)(ResponseWriter&, Request&)) {
    return RequirePassword(cfg_.password, bind(m));
  };
  // This route and the two debug routes go through bind and need no password; the others go
  // through protect.
  mux->Handle("/", bind(&Agent::HandleRoot));
  mux->Handle("/debug/zuroutines", bind(&Agent::HandleZuroutines));
  mux->Handle("/debug/x", bind(&Agent::HandleX));
  mux->Handle("/writetgz", protect(&Agent::HandleWriteTGZ));
  mux->Handle("/write", protect(&Agent::HandleWrite));
  mux->Handle("/exec", protect(&Agent::HandleExec));
  mux->Handle("/halt", protect(&Agent::HandleHalt));
  mux->Handle("/tgz", protect(&Agent::HandleGetTGZ));
  mux->Handle("/removeall", protect(&Agent::HandleRemoveAll));
  mux->Handle("/workdir", protect(&Agent::HandleWorkDir));
  mux->Handle("/status", protect(&Agent::HandleStatus));
  mux->Handle("/ls", protect(&Agent::HandleLs));
  return [mux](ResponseWriter& w, Request& r) { mux->ServeHTTP(w, r); };
}

void Agent::SetAndroidEmuDead(const std::string& why) {
  {
    // The reason is stored before the event fires, so whoever wakes on it finds the text. The lock
    // is released first, so the woken side does not have to wait for it.
    absl::MutexLock l(&emu_mu_);
    android_emu_err_ = why;
  }
  android_emu_dead_.Fire();
}

bool Agent::MkdirAllWorkdirOr500(ResponseWriter& w) {
  absl::Status s = MkdirAll(cfg_.work_dir, 0755);
  if (!s.ok()) {
    Refuse(w, std::string(s.message()), 500);
    return false;
  }
  return true;
}

// On -1 the error answer has already been sent, and the caller must return without writing.
// Otherwise the caller owns the descriptor. O_PATH gives a handle for lookups beneath the
// directory, not for reading it, and O_CLOEXEC keeps it out of programs started later.
int Agent::OpenWorkdirOr500(ResponseWriter& w) {
  if (!MkdirAllWorkdirOr500(w)) return -1;
  int f = open(cfg_.work_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) Refuse(w, std::string(PathError("open", cfg_.work_dir, errno).message()), 500);
  return f;
}

void Agent::HandleRoot(ResponseWriter& w, Request& r) {
  // "/" also receives paths that no other route takes, so they are turned away here.
  if (r.url.path != "/") {
    rt::http::NotFound(w, r);
    return;
  }
  w.Write(absl::StrFormat("taskling running on %s\n", OSArch())).IgnoreError();
}

void Agent::HandleZuroutines(ResponseWriter& w, Request&) {
  rt::log::Print("Dumping zuroutines.");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(ThreadDump(2 << 20)).IgnoreError();
  rt::log::Print("Dumped zuroutines.");
}

void Agent::HandleX(ResponseWriter& w, Request& r) {
  r.ParseForm().IgnoreError();  // what parses counts
  int64_t n = 0;
  // Text, a negative number or one too big for int64_t counts as 0, while a valid number above 1
  // << 20 is cut to 1048576.
  if (!absl::SimpleAtoi(r.FormValue("n"), &n) || n < 0) n = 0;
  if (n > (1 << 20)) n = 1 << 20;
  rt::log::Printf("Dumping %d X.", n);
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(std::string(static_cast<size_t>(n), 'X')).IgnoreError();
  rt::log::Print("Dumped X.");
}

void Agent::HandleGetTGZ(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Refuse(w, "requires GET method", 400);
  UniqueFd wd(OpenWorkdirOr500(w));
  if (wd.get() < 0) return;
  r.ParseForm().IgnoreError();  // what parses counts
  std::string dir = r.FormValue("dir");
  if (!ValidRelativeDir(dir)) return Refuse(w, "bogus dir", 400);
  if (absl::Status s = CheckPathLimits(cfg_.work_dir, dir); !s.ok()) return Refuse(w, "bogus dir", 400);
  std::string root = JoinPath(cfg_.work_dir, dir);
  w.header().Set("Content-Type", "application/x-gzip");
  absl::Status s;
  {
    // The writer holds a pointer to w and may have tasks writing to it, so it has to be destroyed
    // before w.Abort() below. That is why s is declared outside this block.
    std::unique_ptr<rt::WriteCloser> zw;
    if (r.FormValue("pargzip") == "0") {
      zw = std::make_unique<rt::GzipWriter>(&w);
    } else {
      zw = pargzip::NewWriter(&w);  // 1 MiB chunks, one worker per processor
    }
    s = WriteTar(wd.get(), CleanPath(dir), root, *zw);
    if (!s.ok()) {
      rt::log::Printf("Walk error: %s", s.message());
    } else {
      // Closing finishes the gzip stream, so it is done just after a complete walk, and its own
      // error counts as well.
      s = zw->Close();
      if (!s.ok()) rt::log::Printf("tgz: %s", s.message());
    }
  }  // compressor tasks end here
  if (!s.ok()) w.Abort();  // the client sees a broken stream
}

void Agent::HandleWriteTGZ(ResponseWriter& w, Request& r) {
  UniqueFd wd(OpenWorkdirOr500(w));
  if (wd.get() < 0) return;
  // Taken from the URL alone, since the body of a PUT is the archive itself.
  std::string dir = r.url.Query().Get("dir");
  std::string target = cfg_.work_dir;
  UniqueFd target_fd;
  if (!dir.empty()) {
    if (!ValidRelativeDir(dir)) {
      rt::log::Printf("writetgz: bogus dir %s", rt::Quote(dir));
      return Refuse(w, "bogus dir", 400);
    }
    if (absl::Status s = CheckPathLimits(cfg_.work_dir, dir); !s.ok()) {
      rt::log::Printf("writetgz: %s", s.message());
      return Refuse(w, "bogus dir", 400);
    }
    target = JoinPath(cfg_.work_dir, dir);
    struct stat st;
    // A POST for "zu1.4" fetches nothing when that directory exists, and the caller can tell by
    // "SKIP" in place of "OK". A PUT to the same directory is still unpacked.
    if (r.method == "POST" && dir == "zu1.4" && stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      rt::log::Print("writetgz: skipping URL puttar to zu1.4 dir; already exists");
      w.Write("SKIP").IgnoreError();
      return;
    }
    auto made = MkdirAllBeneath(wd.get(), CleanPath(dir), 0755, target);
    if (!made.ok()) {
      rt::log::Printf("writetgz: %s", made.status().message());
      return Refuse(w, absl::StrCat("mkdir of base: ", made.status().message()), HTTPStatusOf(made.status()));
    }
    target_fd = *std::move(made);
  } else {
    // Without a dir the archive goes into the work directory itself. wd gives up its descriptor
    // here and must not be used afterwards.
    target_fd = std::move(wd);
  }
  std::unique_ptr<rt::http::Response> fetched;
  // Does not own the reader. For a POST it points into fetched, which is therefore declared out
  // here and stays alive until Untar returns.
  rt::Reader* archive = nullptr;
  if (r.method == "PUT") {
    rt::log::Printf("writetgz: untarring Request.Body into %s", target);
    static rt::StringReader empty("");
    archive = r.body ? r.body.get() : &empty;
  } else if (r.method == "POST") {
    r.ParseForm().IgnoreError();  // what parses counts
    std::string url = r.FormValue("url");
    if (url.empty()) {
      rt::log::Print("writetgz: missing url POST param");
      return Refuse(w, "missing url POST param", 400);
    }
    absl::Time t0 = absl::Now();
    static rt::http::Client* client = new rt::http::Client(rt::http::ClientOptions{});
    auto resp = client->Get(r.ctx, url);
    if (!resp.ok()) {
      rt::log::Printf("writetgz: failed to fetch tgz URL %s: %s", url, resp.status().message());
      return Refuse(w, absl::StrFormat("fetching URL %s: %s", url, resp.status().message()), 500);
    }
    if ((*resp)->status_code != 200) {
      rt::log::Printf("writetgz: failed to fetch tgz URL %s: status=%s", url, (*resp)->status);
      (*resp)->body->Close().IgnoreError();
      return Refuse(w, absl::StrFormat("writetgz: fetching provided URL %s: %s", rt::Quote(url), (*resp)->status),
                    500);
    }
    // The time covers the wait for the headers; the body is read later, while Untar runs.
    rt::log::Printf("writetgz: untarring %s (got headers in %s) into %s", url, rt::FormatDuration(absl::Now() - t0),
                    target);
    fetched = *std::move(resp);
    archive = fetched->body.get();
  } else {
    rt::log::Printf("writetgz: invalid method %s", rt::Quote(r.method));
    return Refuse(w, "requires PUT or POST method", 400);
  }
  absl::Status s = Untar(*archive, target_fd.get(), target);
  // Closed before the result is examined, so success and failure both release the fetched body.
  if (fetched) fetched->body->Close().IgnoreError();
  if (!s.ok()) return Refuse(w, std::string(s.message()), HTTPStatusOf(s));
  w.Write("OK").IgnoreError();
}

void Agent::HandleWrite(ResponseWriter& w, Request& r) {
  if (r.method != "PUT") return Refuse(w, "requires PUT method", 400);
  rt::http::Values q = r.url.Query();
  std::string path = q.Get("path");
  // The path names a file inside the work directory, never the directory itself.
  if (!ValidRelPath(path) || CleanPath(path) == ".") return Refuse(w, "bad path", 400);
  if (absl::Status s = CheckPathLimits(cfg_.work_dir, path); !s.ok()) return Refuse(w, "bad path", 400);
  int64_t mode64 = 0;
  // The mode is read as decimal: "420" means 0644, whereas "0644" would be taken as 644, which is
  // 01204 in octal. The upper bound keeps the cast to 32 bits from losing bits.
  if (!absl::SimpleAtoi(q.Get("mode"), &mode64) || mode64 < 0 || mode64 > UINT32_MAX) {
    return Refuse(w, "bad mode", 400);
  }
  uint32_t mode = static_cast<uint32_t>(mode64);
  if (mode & kModeType) return Refuse(w, "bad mode", 400);
  // Opened after the parameters are checked, so a request with a bad path or mode does not create
  // the work directory.
  UniqueFd wd(OpenWorkdirOr500(w));
  if (wd.get() < 0) return;
  const std::string rel = CleanPath(path);
  const std::string abs = JoinPath(cfg_.work_dir, rel);
  const std::string parent_rel = PathDir(rel);
  auto dir = MkdirAllBeneath(wd.get(), parent_rel, 0755, JoinPath(cfg_.work_dir, parent_rel));
  if (!dir.ok()) return Refuse(w, std::string(dir.status().message()), HTTPStatusOf(dir.status()));
  // writeFile: the content goes to a temporary file that is renamed into
  // place once complete and given its exact mode.
  auto part = PartFile::Create(dir->get(), PathBase(rel), abs);
  if (!part.ok()) return Refuse(w, std::string(part.status().message()), 500);
  const int fd = (*part)->fd();
  if (r.body) {
    std::vector<char> buf(256 << 10);
    for (;;) {
      auto n = r.body->Read(buf.data(), buf.size());
      if (!n.ok()) {
        // The request itself is at fault: a bad or oversized trailer, or a cut body.
        int code = absl::IsResourceExhausted(n.status()) ? 431 : absl::IsInvalidArgument(n.status()) ? 400 : 500;
        return Refuse(w, std::string(n.status().message()), code);
      }
      if (*n == 0) break;
      // write may take fewer bytes than asked, so off moves on by what was accepted. An
      // interrupted call is repeated from the same offset.
      for (size_t off = 0; off < *n;) {
        ssize_t k = write(fd, buf.data() + off, *n - off);
        if (k < 0) {
          if (errno == EINTR) continue;
          return Refuse(w, std::string(PathError("write", abs, errno).message()), 500);
        }
        off += static_cast<size_t>(k);
      }
    }
  }
  // Set through the descriptor, where the umask does not apply, and before Commit, so the final
  // name never shows the content with another mode.
  if (fchmod(fd, UnixPermBits(mode)) != 0) return Refuse(w, std::string(PathError("chmod", abs, errno).message()), 500);
  if (absl::Status s = (*part)->Commit(); !s.ok()) return Refuse(w, std::string(s.message()), 500);
  w.Write("OK").IgnoreError();
}

void Agent::HandleRemoveAll(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return Refuse(w, "requires POST method", 400);
  // A form that parses in part is refused here, because the deletions would otherwise act on an
  // incomplete list.
  if (absl::Status s = r.ParseForm(); !s.ok()) return Refuse(w, std::string(s.message()), 400);
  std::vector<std::string> paths = AllValues(r.Form(), "path");
  if (paths.empty()) return Refuse(w, "requires 'path' parameter", 400);
  // Every path is checked before the first deletion, so one bad path in the list means nothing is
  // removed.
  for (const std::string& p : paths) {
    if (!ValidRelPath(p) || !CheckPathLimits(cfg_.work_dir, p).ok()) {
      return Refuse(w, absl::StrFormat("bad 'path' parameter: %s", rt::Quote(p)), 400);
    }
  }
  // Opened directly, as OpenWorkdirOr500 would create a missing directory. If it does not exist,
  // wd stays negative, the removal beneath it is skipped and s keeps its OK value.
  int wfd = open(cfg_.work_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (wfd < 0 && errno != ENOENT) return Refuse(w, std::string(PathError("open", cfg_.work_dir, errno).message()), 500);
  UniqueFd wd(wfd);
  for (const std::string& p : paths) {
    rt::log::Printf("Removing %s", p);
    // "." is the work directory itself; everything else lies beneath it.
    const std::string rel = CleanPath(p);
    absl::Status s;
    if (rel == ".") {
      s = RemoveAllIncludingReadonly(cfg_.work_dir);
    } else if (wd.get() >= 0) {
      s = RemoveAllBeneath(wd.get(), rel, JoinPath(cfg_.work_dir, rel));
    }
    // The directory itself can resist removal, for instance as a mount point, although its
    // contents are gone. It is listed again, and the error is dropped if the listing succeeds and
    // is empty.
    if (!s.ok() && p == ".") {
      DIR* d = opendir(cfg_.work_dir.c_str());
      if (d == nullptr) {
        rt::log::Printf("Failed to open workdir: %s", PathError("open", cfg_.work_dir, errno).message());
      } else {
        std::vector<std::string> names;
        // readdir returns null both at the end and on an error, and errno alone tells them apart,
        // so it is cleared first and saved before closedir can change it.
        errno = 0;
        while (struct dirent* e = readdir(d)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") names.push_back(n);
        }
        int err = errno;
        closedir(d);
        if (err != 0 || !names.empty()) {
          rt::log::Printf("Readdir = %s, %s", rt::FormatList(names),
                          err != 0 ? PathError("readdirent", cfg_.work_dir, err).message() : "<nil>");
        } else {
          rt::log::Print("Ignoring fail of RemoveAll(.)");
          s = absl::OkStatus();
        }
      }
    }
    // The first failure ends the request; paths handled before it stay removed.
    if (!s.ok()) return Refuse(w, std::string(s.message()), HTTPStatusOf(s));
  }
  w.WriteHeader(200);
}

void Agent::HandleWorkDir(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Refuse(w, "requires GET method", 400);
  w.Write(cfg_.work_dir).IgnoreError();
}

void Agent::HandleStatus(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Refuse(w, "requires GET method", 400);
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.Write(rt::json::Marshal(StatusAnswer{kProtocolVersion})).IgnoreError();
}

void Agent::HandleLs(ResponseWriter& w, Request& r) {
  if (r.method != "GET") return Refuse(w, "requires GET method", 400);
  r.ParseForm().IgnoreError();  // what parses counts
  std::string dir = r.FormValue("dir");
  bool recursive = ParseBool(r.FormValue("recursive"));
  bool digest = ParseBool(r.FormValue("digest"));
  std::vector<std::string> skipv = AllValues(r.Form(), "skip");
  std::set<std::string> skip(skipv.begin(), skipv.end());
  UniqueFd wd(OpenWorkdirOr500(w));
  if (wd.get() < 0) return;
  if (!ValidRelativeDir(dir) || !CheckPathLimits(cfg_.work_dir, dir).ok()) return Refuse(w, "bogus dir", 400);
  std::string root = JoinPath(cfg_.work_dir, dir);
  bool started = false;
  absl::Status out_err;
  absl::Status s = WalkBeneath(wd.get(), CleanPath(dir), root, [&](const std::string& rel, const std::string& path, const struct stat* st,
                                  const absl::Status& err) -> absl::Status {
    // A null st means the walk could not examine the entry, and err says why. An empty rel is the
    // listed directory itself, which gets no line.
    if (st == nullptr) return err;
    if (rel.empty()) return absl::OkStatus();
    const bool is_dir = S_ISDIR(st->st_mode);
    // Compared with the path relative to the listed directory, so skip=a/b leaves out that
    // directory and not another "b". It gets no line either.
    if (is_dir && skip.count(rel)) return SkipDir();
    uint32_t mode = ModeFromStat(*st);
    std::string line;
    if (is_dir) {
      line = absl::StrCat(ModeString(mode), "\t", rel, "/\n");
    } else if (S_ISREG(st->st_mode)) {
      line = absl::StrCat(ModeString(mode), "\t", rel, "\t", st->st_size, "\t", RFC3339(st->st_mtime));
      if (digest) {
        // A link put in the tree is not followed out of it.
        auto sum = rt::FileDigestHex(rt::DigestKind::kSHA1, path, O_NOFOLLOW);
        if (!sum.ok()) return sum.status();
        absl::StrAppend(&line, "\t", *sum);
      }
      line += "\n";
    } else {
      line = absl::StrCat(ModeString(mode), "\t", rel, "\n");
    }
    // The header waits for the first line, so a walk that fails earlier can still be answered with
    // a 500.
    if (!started) {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      started = true;
    }
    // out_err marks a failed write to the client, so that it is not logged below as a walk error.
    if (absl::Status ws = w.Write(line); !ws.ok()) return out_err = ws;
    // The directory's own line is already written, so a plain listing shows it without entering
    // it.
    if (is_dir && !recursive) return SkipDir();
    return absl::OkStatus();
  });
  if (!s.ok()) {
    if (out_err.ok()) rt::log::Printf("Walk error: %s", s.message());
    if (!started) {
      if (out_err.ok()) Refuse(w, absl::StrCat("Walk error: ", s.message()), 500);
      return;
    }
    w.Abort();  // the client sees a broken stream
    return;
  }
  // An empty directory produces no lines, and this still answers it with 200.
  w.WriteHeader(200);
}

void Agent::HandleHalt(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return Refuse(w, "requires POST method", 400);
  Config cfg = cfg_;  // the timer task may outlive this Agent
  absl::Status started = rt::Spawn([cfg] {
    // The second's delay gives the 200 answer time to leave before the process ends. The Config
    // copy holds just a pointer to the clock, so the clock must outlive this task.
    rt::SleepFor(rt::Background(), absl::Seconds(1), cfg.clock ? *cfg.clock : rt::RealClock()).IgnoreError();
    DoHalt(cfg);
  });
  if (!started.ok()) {
    rt::log::Printf("Not halting: %s", started.message());
    return Refuse(w, absl::StrCat("cannot start the halt: ", started.message()), 500);
  }
  rt::log::Print("Halting in 1 second.");
  w.WriteHeader(200);
}

// reboot_on_halt wins over halt_entire_os; with neither set, just this process ends. The returns
// after cfg.exit matter when a supplied exit function comes back.
void Agent::DoHalt(const Config& cfg) {
  if (cfg.reboot_on_halt) {
    std::string out;
    rt::Command c({kRebootCommand.Get()});
    if (absl::Status s = c.CombinedOutput(&out); !s.ok()) rt::log::Printf("Error running reboot: %s", s.message());
    cfg.exit(0);
    return;
  }
  if (cfg.halt_entire_os) {
    rt::log::Print("Halting machine.");
    // Copied because cfg is a reference that the five-second task below may outlive.
    auto exit = cfg.exit;
    rt::Clock* clock = cfg.clock ? cfg.clock : &rt::RealClock();
    // Bounds a halt command that hangs: the process ends after 5 seconds or when the command
    // returns, whichever comes first.
    absl::Status started = rt::Spawn([exit, clock] {
      rt::SleepFor(rt::Background(), absl::Seconds(5), *clock).IgnoreError();
      exit(0);
    });
    // Without the timer the process still ends once the halt command returns.
    if (!started.ok()) rt::log::Printf("No time limit on the halt command: %s", started.message());
    std::string out;
    rt::Command c({kHaltCommand.Get(), "-n", "-f", "-p"});
    absl::Status s = c.CombinedOutput(&out);
    rt::log::Printf("Shutdown: %s", s.ok() ? "<nil>" : std::string(s.message()));
    rt::log::Print("Ending taskling process post-halt");
    cfg.exit(0);
    return;
  }
  rt::log::Print("Ending taskling process due to halt.");
  cfg.exit(0);
}

}  // namespace taskling_agent
