// Resource quantities of the cluster API ("2", "500m", "4000000Ki", "1e3"):
// an exact decimal amount and the notation it prints in.
//
//   auto q = api::ParseQuantity("1.5");   // 1500m, DecimalSI
//   q->String();                          // "1500m"
//   api::Quantity sum = api::NewQuantity(0, api::kDecimalSI);
//   sum.Add(*q);                          // formats must agree
//
// A Quantity is a plain value; it is not safe for a change in one task while
// another reads it (holders lock around it). The suffix tables are constant.
#ifndef ZU_PLATFORM_KUBEAPI_API_QUANTITY_H_
#define ZU_PLATFORM_KUBEAPI_API_QUANTITY_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "runtime/json/json.h"

namespace api {

// The notation of a quantity.
using Format = std::string;
inline const Format kDecimalExponent = "DecimalExponent";
inline const Format kBinarySI = "BinarySI";
inline const Format kDecimalSI = "DecimalSI";

// An exact decimal: (neg ? -1 : 1) * mag * 10^-scale. mag holds decimal
// digits without leading zeros; "" is zero.
struct Decimal {
  bool neg = false;
  std::string mag;
  int64_t scale = 0;
};

// The three parse errors (their texts are the API's).
absl::Status ErrFormatWrong();
absl::Status ErrNumeric();
absl::Status ErrSuffix();
bool IsErrFormatWrong(const absl::Status& s);
bool IsErrNumeric(const absl::Status& s);
bool IsErrSuffix(const absl::Status& s);

struct Quantity {
  std::optional<Decimal> Amount;  // absent: zero
  Format format = kDecimalSI;

  // The canonical number text and suffix ("1500", "m"); ("0", "") for zero.
  std::pair<std::string, std::string> Canonicalize() const;
  // Number and suffix joined: "1500m".
  std::string String() const;
  // Adds or subtracts o; both formats must be the same text, else nothing
  // changes and the error is "format mismatch: <own> vs. <other>".
  absl::Status Add(const Quantity& o);
  absl::Status Sub(const Quantity& o);
  // The amount rounded away from zero to a whole number (Value) or to
  // thousandths times 1000 (MilliValue); 0 for an absent amount. Amounts
  // beyond the 64-bit range saturate.
  int64_t Value() const;
  int64_t MilliValue() const;
  // The amount becomes exactly v (Set) or v thousandths (SetMilli); the
  // format stays.
  void Set(int64_t v);
  void SetMilli(int64_t v);
  Quantity Copy() const;
  // A JSON string of String().
  std::string MarshalJSON() const;
  // Quotes at both ends dropped, then ParseQuantity; on error *this stays.
  absl::Status UnmarshalJSON(std::string_view bytes);
};

absl::StatusOr<Quantity> ParseQuantity(std::string_view text);
// For built-in constants: a text that does not parse stops the program
// with "cannot parse '<text>': <error>".
Quantity MustParse(std::string_view text);
Quantity NewQuantity(int64_t v, const Format& format);

// Resource names and lists.
using ResourceName = std::string;
using ResourceList = std::map<ResourceName, Quantity>;
inline constexpr char kResourceCPU[] = "cpu";
inline constexpr char kResourceMemory[] = "memory";

// The JSON form: a string of the canonical text; reading takes a string or
// a number, and null fails with ErrFormatWrong.
void RtJsonWrite(rt::json::Writer& w, const Quantity& q);
absl::Status RtJsonRead(const rt::json::Value& v, Quantity* q);
inline std::string RtJsonTypeName(const Quantity*) { return "resource.Quantity"; }

}  // namespace api

#endif  // ZU_PLATFORM_KUBEAPI_API_QUANTITY_H_
