/*
 * Converts a stat result's mode to the portable word and renders such a word as text, keeping no
 * state.
 */
#include "taskling/filemode.h"

namespace taskling::filemode {

uint32_t ModeFromStat(const struct stat& st) {
  uint32_t m = st.st_mode & kModePerm;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR: m |= kModeDir; break;
    case S_IFLNK: m |= kModeSymlink; break;
    case S_IFBLK: m |= kModeDevice; break;
    // Both bits are set, so a character device shows "D" and "c", a block device "D" alone.
    case S_IFCHR: m |= kModeDevice | kModeCharDevice; break;
    case S_IFIFO: m |= kModeNamedPipe; break;
    case S_IFSOCK: m |= kModeSocket; break;
    case S_IFREG: break;
    default: m |= kModeIrregular; break;
  }
  if (st.st_mode & S_ISUID) m |= kModeSetuid;
  if (st.st_mode & S_ISGID) m |= kModeSetgid;
  if (st.st_mode & S_ISVTX) m |= kModeSticky;
  return m;
}

std::string ModeString(uint32_t mode) {
  static const char kLetters[] = "dalTLDpSugct?";
  std::string s;
  // Letter i names bit 31 - i, so the string's order must match the header's constants.
  for (int i = 0; i < 13; i++) {
    if (mode & (1u << (31 - i))) s.push_back(kLetters[i]);
  }
  if (s.empty()) s.push_back('-');
  static const char kRwx[] = "rwxrwxrwx";
  // Bit 8 comes first: 0640 gives "rw-r-----".
  for (int i = 0; i < 9; i++) s.push_back(mode & (1u << (8 - i)) ? kRwx[i] : '-');
  return s;
}

}  // namespace taskling::filemode
