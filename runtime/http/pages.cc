/*
 * Renders the package's built-in HTML pages by name. The first WritePage call parses the embedded
 * templates into one shared map that is kept for the life of the process; later calls only look a
 * name up, render it with the caller's data and write the result.
 */
#include "runtime/http/pages.h"

#include <map>
#include <string>

#include "runtime/http/pages/dirlist.html.h"
#include "runtime/http/pages/profiling.html.h"
#include "runtime/http/pages/tasks.html.h"

namespace rt::http {

namespace {

using Pages = std::map<std::string, absl::StatusOr<rt::tmpl::Template>, std::less<>>;

const Pages& All() {
  static const Pages* pages = [] {
    auto* p = new Pages;
    for (const auto& [name, text] : {std::pair<const char*, std::string_view>{"profiling.html", zu_embedded::runtime_http_pages_profiling_html},
                                     {"tasks.html", zu_embedded::runtime_http_pages_tasks_html},
                                     {"dirlist.html", zu_embedded::runtime_http_pages_dirlist_html}}) {
      // A template that fails to parse is stored as its error, so only requests for that page get
      // the 500.
      p->emplace(name, rt::tmpl::Template::Parse(name, text));
    }
    return p;
  }();
  return *pages;
}

}  // namespace

void WritePage(ResponseWriter& w, std::string_view name, const rt::tmpl::Value& data) {
  auto it = All().find(name);
  absl::StatusOr<std::string> page = it == All().end() ? absl::NotFoundError("no such page")
                                     : !it->second.ok() ? absl::StatusOr<std::string>(it->second.status())
                                                        : it->second->Render(data);
  if (!page.ok()) {
    Error(w, std::string(page.status().message()), 500);
    return;
  }
  w.Write(*page).IgnoreError();
}

}  // namespace rt::http
