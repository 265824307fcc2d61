#include "runtime/http/header.h"

#include <string_view>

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

}  // namespace rt::http
