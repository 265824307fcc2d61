/*
 * Packs a whole text into a gzip stream in memory and unpacks one again, handing back failures as
 * a status.
 */
#include "app/hostdeck/gzipwriter.h"

#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "runtime/gzip.h"
#include "runtime/io.h"

namespace hostdeck {

absl::StatusOr<std::string> GzipText(std::string_view text, int level) {
  rt::StringWriter out;
  rt::GzipWriter zw(&out, level);
  if (absl::Status s = zw.Write(text); !s.ok()) return s;
  // The stream is complete only after Close has written its trailer.
  if (absl::Status s = zw.Close(); !s.ok()) return s;
  return std::move(out.str());
}

absl::StatusOr<std::string> GunzipText(std::string_view data) {
  rt::StringReader in{std::string(data)};
  rt::GzipReader zr(&in);
  auto out = rt::ReadAll(zr);
  // Other codes are recast as DataLoss, leaving callers one to test.
  if (out.ok() || absl::IsDataLoss(out.status())) return out;
  return absl::DataLossError(absl::StrCat("gzip: ", out.status().message()));
}

}  // namespace hostdeck
