/*
 * Works out where files go and prepares that place on disk. DataPath() falls back on DataDir(),
 * which reads the setting and the environment afresh on each call. Neither creates anything, so a
 * caller needs MakeDirs() before writing there.
 */
#include "platform/datadir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "runtime/process.h"
#include "settings/settings.h"

namespace platform {

static settings::Setting kDataDir("platform.data_dir", "",
                                  "directory of the embedded cloud backends' files (empty: $XDG_DATA_HOME/zu "
                                  "or $HOME/.local/share/zu)");

std::string DataDir() {
  std::string d = kDataDir.Get();
  if (!d.empty()) return d;
  if (std::string x = rt::Getenv("XDG_DATA_HOME"); !x.empty()) return absl::StrCat(x, "/zu");
  if (std::string h = rt::Getenv("HOME"); !h.empty()) return absl::StrCat(h, "/.local/share/zu");
  // Reached only when the setting, XDG_DATA_HOME and HOME are all empty.
  return "/tmp/zu-data";
}

std::string DataPath(const std::string& explicit_path, const std::string& sub) {
  if (!explicit_path.empty()) return explicit_path;
  return absl::StrCat(DataDir(), "/", sub);
}

absl::Status MakeDirs(const std::string& dir, int mode) {
  if (dir.empty()) return absl::OkStatus();
  std::string cur;
  size_t i = 0;
  // Each pass makes one longer prefix: "/a/b" gives "" (skipped), "/a", then "/a/b". The bound
  // includes dir.size() so that the last component, which has no slash after it, is made too.
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = dir.substr(0, j);
    i = j + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return absl::InternalError(absl::StrCat("mkdir ", cur, ": ", std::strerror(errno)));
    }
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the final path is checked
  // to be a directory.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return absl::InternalError(absl::StrCat("mkdir ", dir, ": not a directory"));
  }
  return absl::OkStatus();
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform
