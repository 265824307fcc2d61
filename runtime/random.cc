/*
 * Draws bytes from getrandom and turns them into hexadecimal text; a failed read aborts the
 * process, so callers get no error to handle.
 */
#include "runtime/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "runtime/hex.h"

namespace rt {

std::string RandomBytes(size_t n) {
  std::string b(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t k = getrandom(b.data() + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      std::perror("getrandom");
      std::abort();
    }
    got += static_cast<size_t>(k);
  }
  return b;
}

// Rounds up to whole bytes, then trims: n = 7 draws 4 bytes, encodes 8 digits and drops the last.
std::string RandHex(size_t n) { return HexEncode(RandomBytes((n + 1) / 2)).substr(0, n); }

}  // namespace rt
