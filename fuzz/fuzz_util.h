// Helpers shared by the fuzz targets.
#ifndef ZU_FUZZ_FUZZ_UTIL_H_
#define ZU_FUZZ_FUZZ_UTIL_H_

#include <zlib.h>

#include <cstdlib>
#include <string>

#include "runtime/io.h"

namespace fuzz {

// data compressed as one gzip member (fast level: the fuzzer mutates what
// is inside, not the compression).
inline std::string Gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A private directory for one input, under $TMPDIR (a RAM disk is best).
inline std::string MakeTempDir() { return rt::MakeTempDir("zu-fuzz-").value_or(""); }

}  // namespace fuzz

#endif  // ZU_FUZZ_FUZZ_UTIL_H_
