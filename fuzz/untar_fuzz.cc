// The boot stub's unpacking of a downloaded archive (internal/untar). The
// first byte chooses whether the rest is a tar stream (gzipped here) or the
// gzip stream itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_util.h"
#include "internal/untar/untar.h"
#include "runtime/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string body = (data[0] & 1) ? rest : fuzz::Gzip(rest);
  std::string dir = fuzz::MakeTempDir();
  if (dir.empty()) return 0;
  rt::StringReader r(body);
  untar::Untar(r, dir).IgnoreError();
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(dir, ec);
  return 0;
}
