// Small helpers for answers' bodies, internal to the package.
#ifndef ZU_TASKLING_RESPBODY_H_
#define ZU_TASKLING_RESPBODY_H_

#include <memory>
#include <string>

#include "runtime/http/http.h"
#include "runtime/io.h"

namespace taskling {

// Reads at most n bytes (fewer at the end of the stream or on an error).
inline std::string ReadAtMost(rt::Reader& r, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto got = r.Read(buf, std::min(sizeof buf, n - out.size()));
    if (!got.ok() || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// The body of an answer, keeping the answer (whose trailer the body fills
// at its end) alive as long as the body.
class ResponseBody : public rt::ReadCloser {
 public:
  explicit ResponseBody(std::unique_ptr<rt::http::Response> r) : r_(std::move(r)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override { return r_->body->Read(buf, n); }
  absl::Status Close() override { return r_->body->Close(); }

 private:
  std::unique_ptr<rt::http::Response> r_;
};

}  // namespace taskling

#endif  // ZU_TASKLING_RESPBODY_H_
