// Whole texts as gzip streams, for stored logs (the streaming writer and
// reader are rt::GzipWriter and rt::GzipReader, runtime/gzip.h).
#ifndef ZU_APP_HOSTDECK_GZIPWRITER_H_
#define ZU_APP_HOSTDECK_GZIPWRITER_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace hostdeck {

// text as one gzip stream at level (0 to 9, or rt::GzipWriter's
// kDefaultCompression).
absl::StatusOr<std::string> GzipText(std::string_view text, int level);
// The text of a gzip stream; DataLoss "gzip: ..." for a bad or cut stream.
absl::StatusOr<std::string> GunzipText(std::string_view data);

}  // namespace hostdeck

#endif  // ZU_APP_HOSTDECK_GZIPWRITER_H_
