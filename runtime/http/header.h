// HTTP header maps with canonical keys ("content-type" -> "Content-Type").
#ifndef ZU_RUNTIME_HTTP_HEADER_H_
#define ZU_RUNTIME_HTTP_HEADER_H_

#include <map>
#include <string>
#include <vector>

namespace rt::http {

std::string CanonicalHeaderKey(const std::string& key);

class Header {
 public:
  std::string Get(const std::string& key) const;  // first value or ""
  void Set(const std::string& key, const std::string& value);
  void Add(const std::string& key, const std::string& value);
  void Del(const std::string& key);
  bool Has(const std::string& key) const;
  std::vector<std::string> Values(const std::string& key) const;
  // Canonical key -> values, in key order.
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }
  bool empty() const { return m_.empty(); }
  void clear() { m_.clear(); }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_HEADER_H_
