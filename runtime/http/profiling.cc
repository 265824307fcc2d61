#include "runtime/http/profiling.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "runtime/stacks.h"

namespace rt::http {

void RegisterProfilingPages(ServeMux& mux) {
  mux.Handle(kProfilingPrefix, [](ResponseWriter& w, Request& r) {
    if (r.url.path != kProfilingPrefix) return NotFound(w, r);
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(absl::StrCat("<html><head><title>", kProfilingPrefix, "</title></head><body>\n", kProfilingPrefix,
                         "<br>\n<br>\nProfiles:<br>\n<table>\n<tr><td><a href=\"tasks\">tasks</a></td>"
                         "<td>every running task with its stack (<a href=\"tasks?text=1\">text</a>)</td></tr>\n"
                         "</table>\n</body></html>\n"))
        .IgnoreError();
  });
  mux.Handle(absl::StrCat(kProfilingPrefix, "tasks"), [](ResponseWriter& w, Request& r) {
    std::string stacks = rt::AllThreadStacks(kMaxStacksBytes);
    if (r.FormValue("text") == "1") {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write(stacks).IgnoreError();
      return;
    }
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(absl::StrCat("<html><body><pre>\n", HTMLEscape(stacks), "</pre></body></html>\n")).IgnoreError();
  });
}

}  // namespace rt::http
