// For tests: one page of headless Chromium driven over its DevTools pipe
// (--remote-debugging-pipe): navigated, typed into as a user types (the
// page's input events fire), evaluated and captured, for pages whose
// scripts react to what a user does. For a page's DOM or a picture alone,
// runtime/testing_chromium.h is enough.
//
//   if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
//   rt::testutil::DevToolsPage page;
//   ASSERT_TRUE(page.Start(dir, 1200, 900).ok());
//   ASSERT_TRUE(page.Navigate(url).ok());
//   ASSERT_TRUE(page.Evaluate("document.getElementById('q').focus()").ok());
//   ASSERT_TRUE(page.InsertText("t:+2").ok());
//   auto rows = page.Evaluate("document.querySelectorAll('tr:not(.hidden)').length");
//   auto png = page.Screenshot();
//
// The browser runs with a profile under dir (the test's own), makes no
// background requests, and is killed when the page is destroyed; every
// call waits at most 30 s for its answer. Not thread-safe.
#ifndef ZU_RUNTIME_TESTING_DEVTOOLS_H_
#define ZU_RUNTIME_TESTING_DEVTOOLS_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/testing_output.h"

namespace rt::testutil {

class DevToolsPage {
 public:
  DevToolsPage() = default;
  DevToolsPage(const DevToolsPage&) = delete;
  DevToolsPage& operator=(const DevToolsPage&) = delete;
  ~DevToolsPage() {
    if (cmd_ != nullptr) {
      cmd_->Kill().IgnoreError();
      cmd_->Wait().IgnoreError();
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  // Starts chromium with one blank page of width x height CSS pixels.
  absl::Status Start(const std::string& dir, int width = 1200, int height = 900) {
    RT_RETURN_IF_ERROR(rt::MkdirAll(dir + "/profile"));
    const std::string in = dir + "/devtools.in", out = dir + "/devtools.out";
    if (::mkfifo(in.c_str(), 0600) != 0 || ::mkfifo(out.c_str(), 0600) != 0) {
      return absl::InternalError("mkfifo failed for the DevTools pipe");
    }
    // The browser reads commands from descriptor 3 and writes to 4.
    std::string argv = "exec chromium --headless --disable-gpu --no-first-run --disable-sync "
                       "--disable-background-networking --disable-component-update --remote-debugging-pipe";
    if (geteuid() == 0) argv += " --no-sandbox";
    absl::StrAppend(&argv, " --user-data-dir='", dir, "/profile' about:blank 3<'", in, "' 4>'", out, "'");
    cmd_ = std::make_unique<rt::Command>(std::vector<std::string>{"sh", "-c", argv});
    cmd_->stderr_writer = &err_;
    RT_RETURN_IF_ERROR(cmd_->Start());
    // Read-write opens of the FIFOs never wait for the other end.
    in_ = ::open(in.c_str(), O_RDWR | O_CLOEXEC);
    out_ = ::open(out.c_str(), O_RDWR | O_CLOEXEC);
    if (in_ < 0 || out_ < 0) return absl::InternalError("opening the DevTools pipe");
    rt::json::Value params;
    params["url"] = "about:blank";
    RT_ASSIGN_OR_RETURN(rt::json::Value target, call("Target.createTarget", params, /*session=*/false));
    rt::json::Value attach;
    attach["targetId"] = target["targetId"];
    attach["flatten"] = true;
    RT_ASSIGN_OR_RETURN(rt::json::Value attached, call("Target.attachToTarget", attach, /*session=*/false));
    session_ = attached["sessionId"].str();
    RT_RETURN_IF_ERROR(call("Page.enable", rt::json::Value::object()).status());
    rt::json::Value metrics;
    metrics["width"] = width;
    metrics["height"] = height;
    metrics["deviceScaleFactor"] = 1;
    metrics["mobile"] = false;
    return call("Emulation.setDeviceMetricsOverride", metrics).status();
  }

  // Loads url and waits for its load event (its scripts have run).
  absl::Status Navigate(const std::string& url) {
    loaded_ = false;
    rt::json::Value params;
    params["url"] = url;
    RT_ASSIGN_OR_RETURN(rt::json::Value r, call("Page.navigate", params));
    if (const rt::json::Value* e = r.find("errorText"); e != nullptr && !e->str().empty()) {
      return absl::UnavailableError("navigating to " + url + ": " + e->str());
    }
    while (!loaded_) RT_RETURN_IF_ERROR(readOne().status());
    return absl::OkStatus();
  }

  // The value of a script expression (JSON-typed), or its exception.
  absl::StatusOr<rt::json::Value> Evaluate(const std::string& expression) {
    rt::json::Value params;
    params["expression"] = expression;
    params["returnByValue"] = true;
    RT_ASSIGN_OR_RETURN(rt::json::Value r, call("Runtime.evaluate", params));
    if (const rt::json::Value* ex = r.find("exceptionDetails"); ex != nullptr) {
      return absl::InvalidArgumentError("script threw: " + rt::json::Marshal(*ex));
    }
    rt::json::Value result = r["result"];
    const rt::json::Value* v = result.find("value");
    return v != nullptr ? *v : rt::json::Value();
  }

  // Types text into the focused element, as a keyboard's input would.
  absl::Status InsertText(const std::string& text) {
    rt::json::Value params;
    params["text"] = text;
    return call("Input.insertText", params).status();
  }

  // The page as a PNG.
  absl::StatusOr<std::string> Screenshot() {
    rt::json::Value params;
    params["format"] = "png";
    RT_ASSIGN_OR_RETURN(rt::json::Value r, call("Page.captureScreenshot", params));
    std::string png;
    if (!absl::Base64Unescape(r["data"].str(), &png)) return absl::InternalError("screenshot: bad base64");
    return png;
  }

  // What the browser wrote to its standard error.
  std::string Log() const { return err_.Text(); }

 private:
  // Sends one command and returns its result, reading events meanwhile.
  absl::StatusOr<rt::json::Value> call(const std::string& method, const rt::json::Value& params, bool session = true) {
    const int id = ++next_;
    rt::json::Value msg;
    msg["id"] = id;
    msg["method"] = method;
    msg["params"] = params;
    if (session) msg["sessionId"] = session_;
    std::string text = rt::json::Marshal(msg);
    text.push_back('\0');
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(in_, text.data() + off, text.size() - off);
      if (n <= 0) return absl::UnavailableError("writing to the DevTools pipe");
      off += static_cast<size_t>(n);
    }
    for (;;) {
      RT_ASSIGN_OR_RETURN(rt::json::Value m, readOne());
      if (m.find("id") == nullptr || m["id"].get<int>() != id) continue;
      if (const rt::json::Value* e = m.find("error"); e != nullptr) {
        return absl::InvalidArgumentError(method + ": " + rt::json::Marshal(*e));
      }
      return m["result"];
    }
  }

  // Reads the next message (noting the page's load event).
  absl::StatusOr<rt::json::Value> readOne() {
    for (;;) {
      if (size_t z = buf_.find('\0'); z != std::string::npos) {
        std::string one = buf_.substr(0, z);
        buf_.erase(0, z + 1);
        RT_ASSIGN_OR_RETURN(rt::json::Value m, rt::json::Parse(one));
        if (const rt::json::Value* method = m.find("method");
            method != nullptr && method->str() == "Page.loadEventFired") {
          loaded_ = true;
        }
        return m;
      }
      struct pollfd p = {out_, POLLIN, 0};
      int ready = ::poll(&p, 1, 30000);
      if (ready <= 0) return absl::DeadlineExceededError("no answer from chromium in 30 s: " + err_.Text());
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return absl::UnavailableError("the DevTools pipe closed: " + err_.Text());
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::unique_ptr<rt::Command> cmd_;
  OutputRecorder err_;
  int in_ = -1, out_ = -1;
  int next_ = 0;
  std::string session_, buf_;
  bool loaded_ = false;
};

}  // namespace rt::testutil

#endif  // ZU_RUNTIME_TESTING_DEVTOOLS_H_
