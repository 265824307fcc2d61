// Query and form parsing as a handler meets it: the query string of the
// request target and an application/x-www-form-urlencoded body (split at
// the first newline of the input).
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/http/http.h"
#include "runtime/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string query = in.substr(0, nl);
  std::string body = nl == std::string::npos ? "" : in.substr(nl + 1);
  if (auto v = rt::http::ParseQuery(query); v.ok()) (void)v->Encode();
  rt::http::Request r = rt::http::NewRequest(rt::Background(), "POST", "http://fuzz.example/p", body);
  r.url.raw_query = query;
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.ParseForm().IgnoreError();
  (void)r.FormValue("a");
  (void)r.Form().Encode();
  return 0;
}
