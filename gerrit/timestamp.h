// TimeStamp: a point in time as the review server's records carry it.
//
// On the wire a TimeStamp is a JSON text "2006-01-02 15:04:05.999999999"
// in UTC, without a zone. In memory it keeps the instant to the nanosecond
// and the zone it was made in (reading always yields UTC).
#ifndef ZU_GERRIT_TIMESTAMP_H_
#define ZU_GERRIT_TIMESTAMP_H_

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace gerrit {

class TimeStamp {
 public:
  // The zero value: the first instant of year 1, UTC.
  TimeStamp();
  explicit TimeStamp(absl::Time t, absl::TimeZone zone = absl::UTCTimeZone());

  // The instant, without loss.
  absl::Time Time() const { return t_; }
  absl::TimeZone Zone() const { return zone_; }
  bool IsZero() const;
  // Whether both denote the same instant; the zone plays no part.
  bool Equal(const TimeStamp& other) const { return t_ == other.t_; }

  // The JSON form: the UTC date and time of day in double quotes, with the
  // fraction of the second only when it is not zero (trailing zeros cut).
  // Never fails.
  std::string MarshalJSON() const;
  // Reads the raw bytes of a JSON value. Fails with "Timestamp too short",
  // "not double-quoted" or the date parser's error; on failure *this is
  // left unchanged.
  absl::Status UnmarshalJSON(std::string_view raw);

 private:
  absl::Time t_;
  absl::TimeZone zone_;
};

}  // namespace gerrit

#endif  // ZU_GERRIT_TIMESTAMP_H_
