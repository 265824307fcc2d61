/*
 * Loads the public corpus for one reader. Get makes the per-user cache directory, builds a network
 * mutation source from the configured address and that directory, and initializes a new corpus
 * from it. Failures on that path come back as a status, but a home directory that cannot be found
 * ends the program.
 */
#include "corpex/zudata/zudata.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "corpex/netsource.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace zudata {

namespace {

settings::Setting kPublicLogURL("zudata.public_log_url", "https://corpex.zu.example/logs",
                                "the \"/logs\" address of the public corpus server");

}  // namespace

namespace internal {

std::string homeDir() {
  if (std::string h = rt::Getenv("HOME"); !h.empty()) return h;
  // sysconf gives -1 when the system names no limit, hence the fallback size.
  long n = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(n > 0 ? n : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns 0 with a null result for an unknown user, so rc alone does not tell
  // success; it only picks the message.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
    rt::log::Fatalf("failed to get home directory or current user: %s",
                    rc != 0 ? std::string(strerror(rc)) : std::string("user: unknown userid ") + std::to_string(getuid()));
  }
  // pw_dir points into buf, so it has to be copied into the returned string before buf goes away.
  return found->pw_dir;
}

}  // namespace internal

std::string XdgCacheDir() {
  if (std::string d = rt::Getenv("XDG_CACHE_HOME"); !d.empty()) return d;
  return internal::homeDir() + "/.cache";
}

std::string Dir() { return XdgCacheDir() + "/zuorg-corpex"; }

std::string PublicLogURL() { return kPublicLogURL.Get(); }

absl::Status MkdirAll(const std::string& dir) {
  std::string at;
  // Runs one step past the last character so that the final component is made too: "/a/b" makes
  // "/a", then "/a/b".
  for (size_t i = 0; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    at = dir.substr(0, i);
    if (at.empty()) continue;
    if (mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return rt::Errorf("mkdir %s: %s", at, strerror(errno));
  }
  std::error_code ec;
  // EEXIST is also what mkdir gives for a plain file, so the loop can pass without dir being a
  // directory.
  if (!std::filesystem::is_directory(dir, ec)) return rt::Errorf("mkdir %s: not a directory", dir);
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<corpex::Corpus>> Get(const rt::Context& ctx) {
  const std::string dir = Dir();
  RT_RETURN_IF_ERROR(MkdirAll(dir));
  std::shared_ptr<corpex::NetMutSource> src = corpex::NewNetworkMutationSource(PublicLogURL(), dir);
  // The corpus goes first, its source with it.
  std::shared_ptr<corpex::Corpus> c(new corpex::Corpus, [src](corpex::Corpus* p) { delete p; });
  // The corpus gets a bare pointer; the copy of src held by the deleter keeps it valid for later
  // updates.
  RT_RETURN_IF_ERROR(c->Initialize(ctx, src.get()));
  return c;
}

}  // namespace zudata
