// Request and answer helpers of the agent's handlers.
#ifndef ZU_CMD_TASKLING_SERVEUTIL_H_
#define ZU_CMD_TASKLING_SERVEUTIL_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/http/http.h"
#include "runtime/net/conn.h"

namespace taskling_agent {

// Every value of key in v, in order (none: empty).
std::vector<std::string> AllValues(const rt::http::Values& v, const std::string& key);

// The boolean convention: "1", "t", "T", "TRUE", "true", "True".
bool ParseBool(const std::string& v);

// Refusal with the given status: text/plain, nosniff, msg + "\n".
void Refuse(rt::http::ResponseWriter& w, const std::string& msg, int status);

// A 200 answer streamed on the connection taken over from the server, so
// that a failure part-way can end it without the terminating chunk: the
// client then sees a broken stream, never a short but complete answer.
class StreamAnswer : public rt::Writer {
 public:
  // Takes the connection over and sends the status line and headers.
  static absl::StatusOr<std::unique_ptr<StreamAnswer>> Start(rt::http::ResponseWriter& w, rt::http::Request& r,
                                                             const std::string& content_type);
  ~StreamAnswer() override;
  absl::Status Write(std::string_view data) override;
  bool wrote_any() const { return wrote_any_; }
  // Sends the end of the answer and closes the connection.
  absl::Status Finish();
  // Closes the connection without ending the answer.
  void Abort();

 private:
  StreamAnswer(rt::net::ConnPtr c, bool chunked) : conn_(std::move(c)), chunked_(chunked) {}
  absl::Status FlushBuf();
  rt::net::ConnPtr conn_;
  bool chunked_;
  bool wrote_any_ = false;
  bool done_ = false;
  std::string head_;  // status line and headers not yet sent
  std::string buf_;   // body bytes not yet sent
};

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_SERVEUTIL_H_
