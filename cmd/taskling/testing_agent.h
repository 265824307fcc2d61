// Test helpers: an agent served on loopback, a raw HTTP exchange, and
// archives built to order.
#ifndef ZU_CMD_TASKLING_TESTING_AGENT_H_
#define ZU_CMD_TASKLING_TESTING_AGENT_H_

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "cmd/taskling/agent.h"
#include "cmd/taskling/startup.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_tempdir.h"
#include "runtime/status.h"

namespace taskling_agent::testing {

using rt::testutil::TempDir;

// An agent served on 127.0.0.1 on a free port.
class AgentServer {
 public:
  // The listener is bound before the serving task starts, so addr() already holds the port the
  // kernel chose for ":0" and clients may dial once the constructor returns.
  explicit AgentServer(Config cfg, rt::http::ServerOptions opts = AgentServerOptions()) : agent_(std::make_shared<Agent>(std::move(cfg))) {
    srv_ = std::make_unique<rt::http::Server>(agent_->Handler(), opts);
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    addr_ = (*l)->Addr();
    std::unique_ptr<rt::net::Listener> lp = *std::move(l);
    rt::http::Server* s = srv_.get();
    rt::FatalIfError("starting a task", tasks_.Spawn([s, lp = std::shared_ptr<rt::net::Listener>(std::move(lp))]() mutable {
      s->ServeShared(lp).IgnoreError();
    }));
  }
  // Close comes first so that ServeShared can return; Wait then holds until the task, which uses
  // srv_ through a raw pointer, has ended and the members may go.
  ~AgentServer() {
    srv_->Close();
    tasks_.Wait();
  }
  const std::string& addr() const { return addr_; }
  std::string url(const std::string& path) const { return "http://" + addr_ + path; }
  Agent& agent() { return *agent_; }

 private:
  std::shared_ptr<Agent> agent_;
  std::unique_ptr<rt::http::Server> srv_;
  std::string addr_;
  rt::TaskGroup tasks_;
};

// Sends request (the whole text) and reads until the server closes.
inline std::string RawExchange(const std::string& addr, const std::string& request) {
  // A failure comes back as text: a failed dial gives "dial: ...", which ParseResponse turns into
  // status 0.
  auto c = rt::net::Dial(rt::Background(), "tcp", addr);
  if (!c.ok()) return "dial: " + std::string(c.status().message());
  (*c)->SetDeadline(absl::Now() + absl::Seconds(30)).IgnoreError();
  (*c)->Write(request).IgnoreError();
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*c)->Read(buf, sizeof buf);
    // End of stream, a read error and the 30-second deadline all end the loop the same way, and
    // the bytes read so far are kept.
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

struct RawResponse {
  int status = 0;
  std::string head;        // status line and headers
  std::string body;        // decoded
  std::string trailer;     // trailer lines, raw
  bool complete = false;   // chunked: the last chunk arrived
};

inline RawResponse ParseResponse(const std::string& raw) {
  RawResponse r;
  size_t he = raw.find("\r\n\r\n");
  // The status code sits at offsets 9 to 11, as in "HTTP/1.1 200", so a usable reply has at least
  // 12 bytes.
  if (raw.size() < 12 || he == std::string::npos) return r;
  r.head = raw.substr(0, he + 2);
  absl::SimpleAtoi(raw.substr(9, 3), &r.status);
  std::string rest = raw.substr(he + 4);
  std::string lower = r.head;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Without chunking, all that follows the head is the body, and complete says nothing about
  // Content-Length.
  if (!absl::StrContains(lower, "transfer-encoding: chunked")) {
    r.body = rest;
    r.complete = true;
    return r;
  }
  size_t pos = 0;
  for (;;) {
    size_t le = rest.find("\r\n", pos);
    if (le == std::string::npos) return r;
    // strtoul stops at the first character that is not a hexadecimal digit, so a chunk extension
    // is ignored: "1a;x=y" gives 26.
    unsigned long n = std::strtoul(rest.substr(pos, le - pos).c_str(), nullptr, 16);
    pos = le + 2;
    if (n == 0) {
      // The search starts at the CRLF of the zero-size line so that an empty trailer is found too.
      // For "5\r\nhello\r\n0\r\n\r\n", pos is 13 and te is 11, which leaves 11 + 2 - 13 = 0
      // trailer bytes.
      size_t te = rest.find("\r\n\r\n", pos - 2);
      r.trailer = te == std::string::npos ? rest.substr(pos) : rest.substr(pos, te + 2 - pos);
      r.complete = te != std::string::npos;
      return r;
    }
    // A chunk cut short adds the data that did arrive, and complete stays false.
    if (pos + n > rest.size()) {
      r.body += rest.substr(pos);
      return r;
    }
    r.body += rest.substr(pos, n);
    pos += n + 2;
  }
}

inline RawResponse Do(const std::string& addr, const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& extra_headers = "",
                      const std::string& proto = "HTTP/1.1") {
  // RawExchange reads until the server closes, hence "Connection: close". Lines in extra_headers
  // must bring their own CRLF.
  std::string req = absl::StrCat(method, " ", target, " ", proto, "\r\nHost: t\r\nConnection: close\r\n", extra_headers);
  if (!body.empty() || method == "POST" || method == "PUT") absl::StrAppend(&req, "Content-Length: ", body.size(), "\r\n");
  // The match is case-sensitive: "content-type" in extra_headers would not hold back the default.
  if (!body.empty() && !absl::StrContains(extra_headers, "Content-Type")) {
    req += "Content-Type: application/x-www-form-urlencoded\r\n";
  }
  req += "\r\n" + body;
  return ParseResponse(RawExchange(addr, req));
}

// An entry of a test archive.
struct TarEntry {
  std::string name;
  mode_t type = AE_IFREG;
  int perm = 0644;
  std::string content{};
  std::string link{};  // symlink target
  int64_t mtime = 1600000000;
};

inline std::string TarGz(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  // libarchive wants the format and filter set before the archive is opened.
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  std::vector<char> buf(8 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_copy_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    archive_entry_set_mtime(en, e.mtime, 0);
    if (e.type == AE_IFLNK) archive_entry_copy_symlink(en, e.link.c_str());
    // The size is part of the header, so it is set before archive_write_header; content counts for
    // regular files only.
    archive_entry_set_size(en, e.type == AE_IFREG ? static_cast<int64_t>(e.content.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the archive and flushes gzip, so used is final only after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// lstat does not follow links, so a dangling symlink counts as existing.
inline bool Exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace taskling_agent::testing

#endif  // ZU_CMD_TASKLING_TESTING_AGENT_H_
