// SHA-224, the digest that names the mutation log's segments.
//
//   corpex::Sha224 h; h.Write(a); h.Write(b); h.Hex();   // running
//   corpex::Sha224::Of(bytes);                          // at once
#ifndef ZU_CORPEX_SHA224_H_
#define ZU_CORPEX_SHA224_H_

#include <string>
#include <string_view>

namespace corpex {

class Sha224 {
 public:
  Sha224();
  ~Sha224();
  Sha224(const Sha224&) = delete;
  Sha224& operator=(const Sha224&) = delete;

  // Starts again from nothing.
  void Reset();
  bool Write(std::string_view b);
  // The digest of what was written so far, as 56 lower-case hex digits;
  // writing may go on.
  std::string Hex() const;

  static std::string Of(std::string_view b);

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace corpex

#endif  // ZU_CORPEX_SHA224_H_
