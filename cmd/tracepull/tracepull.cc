/*
 * Reads the dashboard's JSON pages one after another and, for each failing cell of a commit in the
 * wanted repo, saves the log under log/ and links to it from that commit's directory under rev/.
 * Run changes into the target directory first, since the later paths are relative to it. The walk
 * is sequential, while the downloads run as tasks that share one fetcher: its tokens bound the
 * requests under way, and its pending map lets tasks that want the same log share one download. A
 * task's failure stops the walk before the next page.
 */
#include "cmd/tracepull/tracepull.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "repos/repos.h"
#include "runtime/context.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "types/status.h"

namespace tracepull {

namespace {

absl::Status ErrnoStatus(const std::string& op, const std::string& name, int e) {
  return absl::UnknownError(absl::StrCat(op, " ", name, ": ", std::strerror(e)));
}

}  // namespace

// With no tokens at all get would wait for ever, so a count below 1 is raised: -j 0 works as -j 1.
fetcher::fetcher(rt::http::Client* client, int tokens) : client_(client), tokens_(tokens < 1 ? 1 : tokens) {}

absl::StatusOr<std::string> fetcher::get(const std::string& url) {
  {
    absl::MutexLock l(&tok_mu_);
    tok_mu_.Await(absl::Condition(+[](int* t) { return *t > 0; }, &tokens_));
    --tokens_;
  }
  std::printf("fetching %s\n", url.c_str());
  std::fflush(stdout);
  auto resp = client_->Get(rt::Background(), url);
  {
    absl::MutexLock l(&tok_mu_);
    ++tokens_;
  }
  if (!resp.ok()) return resp.status();
  auto body = (*resp)->ReadBody();
  if (!body.ok()) return body.status();
  if ((*resp)->status_code != 200) {
    return absl::UnavailableError(absl::StrCat("fetching ", url, ": ", (*resp)->status));
  }
  return body;
}

absl::Status fetcher::getFile(const std::string& url, const std::string& file) {
  struct stat st;
  // An existing name counts as a finished download and needs no request, so a later run fetches
  // only logs it does not have. That holds only as long as the write below puts a file in place
  // whole.
  if (::lstat(file.c_str(), &st) == 0) return absl::OkStatus();
  if (errno != ENOENT) return ErrnoStatus("lstat", file, errno);
  std::shared_ptr<pendingFetch> pf;
  bool waiter = false;
  {
    absl::MutexLock l(&mu_);
    auto it = pending_.find(file);
    if (it != pending_.end()) {
      pf = it->second;
      waiter = true;
    } else {
      pf = std::make_shared<pendingFetch>();
      // The entry stays in the map after the fetch, so a task that comes later for the same file
      // gets the stored result, a failure included, and does not retry.
      pending_[file] = pf;
    }
  }
  if (waiter) {
    pf->wchan.Wait();  // the signal orders the write of err before this read
    return pf->err;
  }
  absl::Status err;
  auto body = get(url);
  if (body.ok()) {
    err = rt::WriteFileAtomic(file, *body);
  } else {
    err = body.status();
  }
  pf->err = err;
  // Fired on failure as well as success, since waiters would otherwise block for ever.
  pf->wchan.Fire();
  return err;
}

absl::Status linkLog(const std::string& dir, const std::string& builder, const std::string& logFile) {
  const std::string link = dir + "/" + builder;
  // The target is read from the link's own directory, two levels down: ../../log/ab12 there is
  // log/ab12 here, so the tree can be moved as a whole. A link left by an earlier run gives EEXIST
  // and is kept.
  if (::symlink(("../../" + logFile).c_str(), link.c_str()) != 0 && errno != EEXIST) {
    return ErrnoStatus("symlink", link, errno);
  }
  return absl::OkStatus();
}

// Revision abcdef1234 at 03:04:05 on 2 January 2024 gives 2024-01-02T03:04:05-abcdef1. The zero
// padding makes the names sort by time.
std::string revToDir(const std::string& rev, absl::CivilSecond t) {
  return absl::StrFormat("%04d-%02d-%02dT%02d:%02d:%02d-%s", t.year(), t.month(), t.day(), t.hour(), t.minute(),
                         t.second(), rev.substr(0, 7));
}

absl::StatusOr<absl::CivilSecond> parseRevDate(const std::string& date) {
  // ParseTime only validates here. The fields are then taken as written, with the offset ignored:
  // 2024-05-01T12:00:00+02:00 gives 12:00:00, not 10:00:00.
  auto abs = rt::json::ParseTime(date);
  if (!abs.ok()) return abs.status();
  // A valid RFC 3339 text begins with "YYYY-MM-DDTHH:MM:SS".
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (date.size() < 19 || !absl::SimpleAtoi(date.substr(0, 4), &y) || !absl::SimpleAtoi(date.substr(5, 2), &mo) ||
      !absl::SimpleAtoi(date.substr(8, 2), &d) || !absl::SimpleAtoi(date.substr(11, 2), &h) ||
      !absl::SimpleAtoi(date.substr(14, 2), &mi) || !absl::SimpleAtoi(date.substr(17, 2), &s)) {
    return absl::InvalidArgumentError(absl::StrCat("bad date ", date));
  }
  return absl::CivilSecond(y, mo, d, h, mi, s);
}

absl::Status ensureDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return absl::UnknownError(absl::StrCat("error creating directory ", dir, ": ", std::strerror(errno)));
  }
  return absl::OkStatus();
}

std::string xdgCacheDir() {
  std::string x = rt::Getenv("XDG_CACHE_HOME");
  if (!x.empty()) return x;
  std::string home = rt::Getenv("HOME");
  if (home.empty()) {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
      home = res->pw_dir;
    }
  }
  if (home.empty()) return ".cache";
  return home + "/.cache";
}

// Names from the dashboard become single path components, so one that could lead to another
// directory is refused, as are the empty name and one with a NUL byte, where a C path would end.
bool isPathElement(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos && s.find('\0') == std::string::npos;
}

absl::Status Run(const Options& opts, rt::http::Client* client) {
  {
    // The directory and its parents, made when missing (the cache's own
    // private; one given with -dir as the user's umask has it).
    const mode_t mode = opts.dir_is_default ? 0700 : 0777;
    std::string path;
    // For /a/b this makes /a and then /a/b; the test i > 0 skips the leading slash. EEXIST passes
    // even for a plain file, which chdir then rejects.
    for (size_t i = 0; i <= opts.dir.size(); ++i) {
      if (i == opts.dir.size() || (opts.dir[i] == '/' && i > 0)) {
        path = opts.dir.substr(0, i);
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
          return absl::UnknownError(absl::StrCat("mkdir ", path, ": ", std::strerror(errno)));
        }
      }
    }
  }
  if (::chdir(opts.dir.c_str()) != 0) {
    return absl::UnknownError(absl::StrCat("chdir ", opts.dir, ": ", std::strerror(errno)));
  }
  if (auto s = ensureDir("log"); !s.ok()) return s;
  if (auto s = ensureDir("rev"); !s.ok()) return s;

  std::string repoParam;
  if (opts.repo != "zu") {
    const repos::Repo* r = repos::FindByGerritProject(opts.repo);
    if (r == nullptr) return absl::NotFoundError(absl::StrCat("unknown repo ", opts.repo));
    repoParam = "&repo=" + rt::http::QueryEscape(r->ImportPath);
  }

  fetcher f(client, opts.j);
  rt::TaskGroup tasks;
  absl::Mutex err_mu;
  absl::Status first_err;
  auto fail = [&](absl::Status s) {
    absl::MutexLock l(&err_mu);
    if (first_err.ok()) first_err = std::move(s);
  };
  auto failed = [&] {
    absl::MutexLock l(&err_mu);
    return first_err;
  };

  int count = 0;
  absl::Status walk;
  for (int page = 0; count < opts.n && walk.ok(); ++page) {
    if (!failed().ok()) break;
    std::string url = absl::StrFormat("%s/?mode=json&page=%d", opts.dashboard, page) + repoParam;
    auto body = f.get(url);
    if (!body.ok()) {
      walk = body.status();
      break;
    }
    types::BuildStatus bs;
    if (auto s = rt::json::Unmarshal(*body, &bs); !s.ok()) {
      walk = absl::InvalidArgumentError(absl::StrCat("error unmarshalling result: ", s.message()));
      break;
    }
    if (bs.Revisions.empty()) break;
    const std::string builders = rt::json::Marshal(bs.Builders);
    for (const types::BuildRevision& br : bs.Revisions) {
      // Counts revisions of every repo, so -n limits the commits looked at, not those saved for
      // opts.repo.
      ++count;
      if (count > opts.n) break;
      if (br.Repo != opts.repo) continue;
      auto t = parseRevDate(br.Date);
      if (!t.ok()) {
        walk = absl::InvalidArgumentError(absl::StrCat("malformed revision date: ", t.status().message()));
        break;
      }
      const std::string short_rev = br.Revision.substr(0, 7);
      if (!isPathElement(short_rev)) continue;
      const std::string dir = "rev/" + revToDir(br.Revision, *t);
      if (walk = ensureDir(dir); !walk.ok()) break;
      if (auto s = rt::WriteFileAtomic(dir + "/.rev.json", rt::json::Marshal(br) + "\n"); !s.ok()) {
        walk = absl::UnknownError(absl::StrCat("error saving revision metadata: ", s.message()));
        break;
      }
      if (auto s = rt::WriteFileAtomic(dir + "/.builders.json", builders + "\n"); !s.ok()) {
        walk = absl::UnknownError(absl::StrCat("error saving builders metadata: ", s.message()));
        break;
      }
      // Results[i] belongs to Builders[i], and the loop stops at the shorter of the two. An empty
      // cell or "ok" has no log to fetch; other text is taken as the log's URL.
      for (size_t i = 0; i < br.Results.size() && i < bs.Builders.size(); ++i) {
        const std::string& cell = br.Results[i];
        if (cell.empty() || cell == "ok") continue;
        const std::string& builder = bs.Builders[i];
        auto u = rt::http::ParseURL(cell);
        std::string path = u.ok() ? u->path : cell;
        // Without a slash rfind gives npos, and npos + 1 is 0, so the whole path is the hash. A
        // path ending in a slash gives an empty hash, which is skipped below.
        std::string hash = path.substr(path.rfind('/') + 1);
        if (!isPathElement(builder) || !isPathElement(hash)) continue;
        const std::string logFile = "log/" + hash;
        // f and fail outlive the tasks because of the Wait below, so references will do. The other
        // values belong to this turn of the loops and are copied.
        auto st = tasks.Spawn([&f, &fail, dir, builder, logFile, cell] {
          if (auto s = f.getFile(cell, logFile); !s.ok()) {
            fail(absl::UnknownError(absl::StrCat("error fetching log: ", s.message())));
            return;
          }
          if (auto s = linkLog(dir, builder, logFile); !s.ok()) {
            fail(absl::UnknownError(absl::StrCat("error linking log: ", s.message())));
          }
        });
        if (!st.ok()) {
          walk = st;
          break;
        }
      }
      if (!walk.ok()) break;
    }
  }
  // Comes before both returns, as running tasks still use f and fail. An error of the walk itself
  // is then reported ahead of one from a task.
  tasks.Wait();
  if (!walk.ok()) return walk;
  return failed();
}

}  // namespace tracepull
