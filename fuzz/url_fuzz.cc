// URL parsing and escaping: absolute URLs, request targets, references
// resolved against each other, and the unescapers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/http/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // A second URL after the first newline, to resolve against the first.
  size_t nl = in.find('\n');
  std::string a = in.substr(0, nl);
  std::string b = nl == std::string::npos ? "" : in.substr(nl + 1);
  for (const std::string& s : {a, b}) {
    if (auto u = rt::http::ParseURL(s); u.ok()) {
      (void)u->String();
      (void)u->RequestURI();
      (void)u->Hostname();
      (void)u->Port();
      (void)u->Query().Encode();
      (void)rt::http::ParseURL(u->String());
    }
    if (auto u = rt::http::ParseRequestURI(s); u.ok()) (void)u->String();
    (void)rt::http::QueryUnescape(s);
    (void)rt::http::PathUnescape(s);
    (void)rt::http::PathUnescape(rt::http::PathEscape(s));
    (void)rt::http::QueryUnescape(rt::http::QueryEscape(s));
  }
  auto base = rt::http::ParseURL(a);
  auto ref = rt::http::ParseURL(b);
  if (base.ok() && ref.ok()) (void)base->ResolveReference(*ref).String();
  return 0;
}
