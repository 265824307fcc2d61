// The process's run-time profiling pages, served under one path prefix.
//
//   rt::http::ServeMux mux;
//   rt::http::RegisterProfilingPages(mux);  // "/debug/prof/", "/debug/prof/tasks"
#ifndef ZU_RUNTIME_HTTP_PROFILING_H_
#define ZU_RUNTIME_HTTP_PROFILING_H_

#include <cstddef>

#include "runtime/http/http.h"

namespace rt::http {

// The prefix of the profiling pages.
inline constexpr char kProfilingPrefix[] = "/debug/prof/";
// The page of every running task with its stack, in its text form.
inline constexpr char kTaskStacksTextPage[] = "/debug/prof/tasks?text=1";
// The longest stack listing a page shows; a longer one is cut there.
inline constexpr size_t kMaxStacksBytes = 2 << 20;

// Registers on mux: kProfilingPrefix, an HTML index of the pages (any other
// path under the prefix answers 404); and "/debug/prof/tasks", every task
// of the process (thread, by id and name) with its stack (see
// rt::AllThreadStacks), as HTML, or as plain text with the form value
// "text" set to "1". The pages ask for no password: register them only
// where the process's other debugging pages are served.
void RegisterProfilingPages(ServeMux& mux);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_PROFILING_H_
