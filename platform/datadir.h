// Where the embedded backends of the platform layer keep their files.
#ifndef ZU_PLATFORM_DATADIR_H_
#define ZU_PLATFORM_DATADIR_H_

#include <string>
#include <vector>

#include "absl/status/status.h"

namespace platform {

// The platform data directory: the setting "platform.data_dir" when set,
// else $XDG_DATA_HOME/zu, else $HOME/.local/share/zu.
std::string DataDir();

// DataDir() joined with sub when explicit is empty; explicit otherwise.
std::string DataPath(const std::string& explicit_path, const std::string& sub);

// Creates dir and its parents (mode 0755 unless given).
absl::Status MakeDirs(const std::string& dir, int mode = 0755);

// The names in dir (without "." and ".."), sorted; none when it cannot be
// read.
std::vector<std::string> DirNames(const std::string& dir);

}  // namespace platform

#endif  // ZU_PLATFORM_DATADIR_H_
