// The agent's unpacking of uploaded archives ("/writetgz"): names, links,
// sizes, types, modes of tar entries, and the gzip stream around them. The
// first byte chooses whether the rest is a tar stream (gzipped here) or the
// gzip stream itself.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/taskling/archive.h"
#include "cmd/taskling/fsutil.h"
#include "fuzz/fuzz_util.h"
#include "runtime/io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string body = (data[0] & 1) ? rest : fuzz::Gzip(rest);
  std::string dir = fuzz::MakeTempDir();
  if (dir.empty()) return 0;
  int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    rt::StringReader r(body);
    taskling_agent::Untar(r, fd, dir).IgnoreError();
    close(fd);
  }
  taskling_agent::RemoveAllIncludingReadonly(dir).IgnoreError();
  return 0;
}
