/*
 * Registers two handlers on a mux: an index page, and a listing of thread stacks taken afresh for
 * each request and sent as HTML or plain text.
 */
#include "runtime/http/profiling.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "runtime/http/pages.h"
#include "runtime/stacks.h"

namespace rt::http {

void RegisterProfilingPages(ServeMux& mux) {
  mux.Handle(kProfilingPrefix, [](ResponseWriter& w, Request& r) {
    if (r.url.path != kProfilingPrefix) return NotFound(w, r);
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    WritePage(w, "profiling.html", rt::tmpl::Value::Record({{"Prefix", kProfilingPrefix}}));
  });
  mux.Handle(absl::StrCat(kProfilingPrefix, "tasks"), [](ResponseWriter& w, Request& r) {
    std::string stacks = rt::AllThreadStacks(kMaxStacksBytes);
    if (r.FormValue("text") == "1") {
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write(stacks).IgnoreError();
      return;
    }
    // Set before WritePage because the first write settles the status; on a failure Error replaces
    // this type with plain text.
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    WritePage(w, "tasks.html", rt::tmpl::Value::Ref(stacks));
  });
}

}  // namespace rt::http
