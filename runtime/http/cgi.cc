/*
 * Runs a program for each request and turns its output into the HTTP answer. ServeHTTP builds the
 * command line, environment and working directory, then runs the program with the request body as
 * its input. OutputWriter holds back the output until a complete head has been parsed, then passes
 * the rest through as it arrives. Once the program has ended, Finish tells whether an answer was
 * begun; only if not may an error page be written. All state is local to the call, so requests
 * share nothing.
 */
#include "runtime/http/cgi.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"

namespace rt::http {

namespace {

// Environment variables passed on from the server's own environment.
constexpr const char* kInherited[] = {"PATH", "LD_LIBRARY_PATH", "HOME", "TMPDIR", "LANG", "TZ", "SYSTEMROOT"};

// host and port of "host:port" (port empty when there is none).
void SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  // A host without a port, such as "example.com", fails to split and is taken whole as the host.
  if (!net::SplitHostPort(hp, host, port).ok()) {
    *host = hp;
    port->clear();
  }
}

// Writes the program's output: holds it until the head is complete, then
// answers with the head's status and fields and streams the rest.
class OutputWriter : public Writer {
 public:
  explicit OutputWriter(ResponseWriter& w) : w_(w) {}
  absl::Status Write(std::string_view data) override {
    if (started_) return w_.Write(data);
    // Output past the limit is dropped while OK is still returned; Finish later reports that no
    // answer was started.
    if (bad_) return absl::OkStatus();
    buf_.append(data);
    // The program may cut its output anywhere, even inside a field name, so the whole buffer is
    // parsed again with each piece.
    auto head = ParseCGIHead(buf_);
    if (!head.ok()) {
      // A parse error may only mean that more is to come, so it counts as final only once the
      // buffer exceeds kMaxHead, 1,048,576 bytes.
      if (buf_.size() > kMaxHead) bad_ = true;
      return absl::OkStatus();
    }
    return Start(*head);
  }
  // After the program ended: true when an answer was started.
  bool Finish() {
    if (started_) return true;
    if (bad_ || buf_.empty()) return false;
    auto head = ParseCGIHead(buf_);
    if (!head.ok()) return false;
    // Start sets started_ before it writes, so this is true even when writing fails: the status is
    // already out and an error page must not follow.
    return Start(*head).ok() || started_;
  }

 private:
  static constexpr size_t kMaxHead = 1 << 20;
  absl::Status Start(const CGIHead& head) {
    started_ = true;
    int status = head.status;
    for (const auto& [k, vs] : head.header.map()) {
      for (const auto& v : vs) w_.header().Add(k, v);
    }
    // A redirect given only by "Location" has status 200 at this point and becomes 302; another
    // status, such as 201, is kept.
    if (head.header.Has("Location") && status == 200) status = 302;
    w_.WriteHeader(status);
    // body_offset counts from the start of buf_, so the rest must be cut out before the buffer is
    // cleared.
    std::string rest = buf_.substr(head.body_offset);
    buf_.clear();
    if (rest.empty()) return absl::OkStatus();
    return w_.Write(rest);
  }
  ResponseWriter& w_;
  std::string buf_;
  bool started_ = false;
  bool bad_ = false;
};

class StderrWriter : public Writer {
 public:
  absl::Status Write(std::string_view data) override {
    std::fwrite(data.data(), 1, data.size(), stderr);
    return absl::OkStatus();
  }
};

}  // namespace

std::vector<std::string> CGIEnv(const CGIHandler& h, const Request& r) {
  std::vector<std::string> env;
  std::string path_info = r.url.path;
  // With root "/cgi", the path "/cgi/a/b" gives PATH_INFO "/a/b" and SCRIPT_NAME "/cgi".
  if (!h.root.empty() && absl::StartsWith(path_info, h.root)) path_info = path_info.substr(h.root.size());
  std::string host = r.host, server_name, server_port;
  SplitHostPort(host, &server_name, &server_port);
  if (server_port.empty()) server_port = r.tls ? "443" : "80";
  std::string remote_host, remote_port;
  SplitHostPort(r.remote_addr, &remote_host, &remote_port);
  env = {
      "SERVER_SOFTWARE=zu-cgi",
      "SERVER_NAME=" + server_name,
      "SERVER_PROTOCOL=HTTP/1.1",
      "HTTP_HOST=" + host,
      "GATEWAY_INTERFACE=CGI/1.1",
      "REQUEST_METHOD=" + r.method,
      "QUERY_STRING=" + r.url.raw_query,
      "REQUEST_URI=" + r.request_uri,
      "PATH_INFO=" + path_info,
      "SCRIPT_NAME=" + h.root,
      "SCRIPT_FILENAME=" + h.path,
      "SERVER_PORT=" + server_port,
      "REMOTE_ADDR=" + remote_host,
      "REMOTE_HOST=" + remote_host,
      "REMOTE_PORT=" + remote_port,
  };
  if (r.tls) env.push_back("HTTPS=on");
  for (const auto& [k, vs] : r.header.map()) {
    std::string name = absl::AsciiStrToUpper(k);
    std::replace(name.begin(), name.end(), '-', '_');
    // HOST is skipped because HTTP_HOST was already set from r.host.
    if (name == "PROXY" || name == "HOST") continue;  // HTTP_PROXY would steer the program's own requests
    std::string joined;
    // Several values of one field share one variable: "a" and "b" become "a,b". Cookies are joined
    // with "; ", the separator used inside a cookie field.
    for (const auto& v : vs) absl::StrAppend(&joined, joined.empty() ? "" : (name == "COOKIE" ? "; " : ","), v);
    // CGI names these two without the HTTP_ prefix, so they are added below.
    if (name == "CONTENT_TYPE" || name == "CONTENT_LENGTH") continue;
    env.push_back("HTTP_" + name + "=" + joined);
  }
  // A negative length means it is unknown, and the variable is then left out.
  if (r.content_length >= 0) env.push_back(absl::StrCat("CONTENT_LENGTH=", r.content_length));
  if (std::string ct = r.header.Get("Content-Type"); !ct.empty()) env.push_back("CONTENT_TYPE=" + ct);
  // From the server's own environment only the listed variables are passed on, and only when they
  // are not empty.
  for (const char* k : kInherited) {
    if (std::string v = rt::Getenv(k); !v.empty()) env.push_back(absl::StrCat(k, "=", v));
  }
  for (const auto& e : h.env) env.push_back(e);
  // Sorting makes the result independent of the order in which the header map is walked.
  std::sort(env.begin(), env.end());
  return env;
}

void CGIHandler::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  Command cmd(argv);
  cmd.env = CGIEnv(*this, r);
  if (!dir.empty()) {
    cmd.dir = dir;
  } else if (size_t slash = path.rfind('/'); slash != std::string::npos) {
    // For "/usr/bin/git" this is "/usr/bin". A program directly under the root needs the special
    // case, as the text before its slash is empty.
    cmd.dir = slash == 0 ? "/" : path.substr(0, slash);
  }
  OutputWriter out(w);
  StderrWriter err;
  cmd.stdout_writer = &out;
  cmd.stderr_writer = &err;
  cmd.stdin_reader = r.body ? r.body.get() : nullptr;
  cmd.ctx = r.ctx;
  auto st = cmd.Run();
  // A failed run gets the error page only if no answer was begun. Otherwise the answer stands, and
  // the second Finish below returns true at once.
  if (!st.ok() && !out.Finish()) {
    rt::log::Printf("CGI error: %s", st.status().message());
    Error(w, "Internal Server Error", 500);
    return;
  }
  // The program ran, but its output never formed a valid head.
  if (!out.Finish()) {
    rt::log::Printf("cgi: no headers from %s", path);
    Error(w, "Internal Server Error", 500);
  }
}

Handler CGIHandler::AsHandler() const {
  CGIHandler h = *this;
  // The lambda owns its copy, so the CGIHandler it was made from may be destroyed while the server
  // still uses the handler.
  return [h](ResponseWriter& w, Request& r) { h.ServeHTTP(w, r); };
}

}  // namespace rt::http
