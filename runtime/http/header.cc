/*
 * Stores header fields under one canonical spelling of their name and parses two kinds of header
 * block into that store. Header methods that take a key fold it with CanonicalHeaderKey first, so
 * access ignores case as long as the name is a valid token. ParseCGIHead and ParseMIMEHeader both
 * fill a Header line by line, but the first replaces repeated fields and skips lines without a
 * colon, while the second keeps repeats and rejects malformed lines.
 */
#include "runtime/http/header.h"

#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/strings/str_split.h"

namespace rt::http {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(const std::string& key) {
  // Keys with characters outside the token set are left as they are (as
  // they cannot be folded without changing their meaning).
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return key;
  }
  std::string out = key;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // The first letter and a letter right after a dash go up, the others down: x-zu-foo gives
    // X-Zu-Foo.
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(const std::string& key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  if (it == m_.end() || it->second.empty()) return "";
  return it->second[0];
}

void Header::Set(const std::string& key, const std::string& value) { m_[CanonicalHeaderKey(key)] = {value}; }

void Header::Add(const std::string& key, const std::string& value) {
  m_[CanonicalHeaderKey(key)].push_back(value);
}

void Header::Del(const std::string& key) { m_.erase(CanonicalHeaderKey(key)); }

bool Header::Has(const std::string& key) const { return m_.count(CanonicalHeaderKey(key)) > 0; }

std::vector<std::string> Header::Values(const std::string& key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  if (it == m_.end()) return {};
  return it->second;
}

absl::StatusOr<CGIHead> ParseCGIHead(std::string_view out) {
  // The whole output is searched for the CRLF form first, so a bare "\n\n" counts only when that
  // form occurs nowhere.
  size_t end = out.find("\r\n\r\n");
  size_t skip = 4;
  if (end == std::string_view::npos) {
    end = out.find("\n\n");
    skip = 2;
  }
  if (end == std::string_view::npos) return absl::InvalidArgumentError("no header");
  CGIHead head;
  // For "Status: bad\r\n\r\nx" the empty line is found at 11, so the body starts at 15.
  head.body_offset = end + skip;
  for (absl::string_view line : absl::StrSplit(absl::string_view(out.data(), end), '\n')) {
    // Splitting at '\n' leaves the '\r' of a CRLF ending on the line; this removes it.
    line = absl::StripTrailingAsciiWhitespace(line);
    size_t colon = line.find(':');
    if (colon == absl::string_view::npos) continue;
    std::string key(line.substr(0, colon));
    std::string value(absl::StripLeadingAsciiWhitespace(line.substr(colon + 1)));
    if (absl::EqualsIgnoreCase(key, "Status")) {
      // "404 Not Found" is cut to "404"; an empty value or one such as "bad" gives 500.
      if (!absl::SimpleAtoi(value.substr(0, 3), &head.status)) head.status = 500;
    } else {
      head.header.Set(key, value);
    }
  }
  return head;
}

absl::StatusOr<Header> ParseMIMEHeader(std::string_view block) {
  Header h;
  std::string key, value;
  bool have = false;
  // A field stays pending in key and value until the next field or the end shows that no
  // continuation can follow; only then is it trimmed and added.
  auto flush = [&] {
    if (have) h.Add(key, std::string(absl::StripAsciiWhitespace(value)));
    have = false;
  };
  auto bad = [](absl::string_view line) {
    return absl::InvalidArgumentError(absl::StrCat("malformed MIME header line: ", line));
  };
  absl::string_view rest(block.data(), block.size());
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    absl::string_view line = rest.substr(0, nl);
    rest = nl == absl::string_view::npos ? absl::string_view() : rest.substr(nl + 1);
    line = absl::StripSuffix(line, "\r");
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (!have) return bad(line);
      absl::StrAppend(&value, " ", absl::StripAsciiWhitespace(line));
      continue;
    }
    flush();
    size_t colon = line.find(':');
    if (colon == absl::string_view::npos || colon == 0) return bad(line);
    for (char c : line.substr(0, colon)) {
      // Without the cast, bytes from 0x80 up would compare as negative where char is signed and be
      // rejected as control bytes.
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad(line);
    }
    key = std::string(line.substr(0, colon));
    value = std::string(line.substr(colon + 1));
    have = true;
  }
  // The last field has no successor to flush it.
  flush();
  return h;
}

}  // namespace rt::http
