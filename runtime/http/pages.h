// The HTTP package's own pages (the profiling index and its task stacks, a
// directory's listing): templates built into the program from
// runtime/http/pages/.
#ifndef ZU_RUNTIME_HTTP_PAGES_H_
#define ZU_RUNTIME_HTTP_PAGES_H_

#include <string_view>

#include "runtime/http/http.h"
#include "runtime/template/template.h"

namespace rt::http {

// Executes the page name ("profiling.html", "tasks.html", "dirlist.html")
// with data into a buffer and writes it; an error is answered with 500 and
// its text instead.
void WritePage(ResponseWriter& w, std::string_view name, const rt::tmpl::Value& data);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_PAGES_H_
