// The portable file mode the agent and its clients speak: a 32-bit word whose
// low 9 bits are the permissions and whose high bits are the file's kind and
// flags, with its symbolic text ("-rw-r--r--", "drwxr-xr-x", "Lrwxrwxrwx") as
// the agent's listings and its clients' messages show it.
#ifndef ZU_TASKLING_FILEMODE_H_
#define ZU_TASKLING_FILEMODE_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace taskling::filemode {

inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeAppend = 1u << 30;
inline constexpr uint32_t kModeExclusive = 1u << 29;
inline constexpr uint32_t kModeTemporary = 1u << 28;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModeIrregular = 1u << 19;
// The kind bits: a mode with none of them is a regular file's.
inline constexpr uint32_t kModeType = 0x8F280000u;
inline constexpr uint32_t kModePerm = 0777u;

// The mode of a stat result.
uint32_t ModeFromStat(const struct stat& st);
// One letter per set kind or flag bit ("dalTLDpSugct?", "-" when none), then
// the nine permission letters.
std::string ModeString(uint32_t mode);

}  // namespace taskling::filemode

#endif  // ZU_TASKLING_FILEMODE_H_
