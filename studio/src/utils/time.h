#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace voruduv_studio::utils::time {

// An instant as whole seconds and a nanosecond part, so that every year from 0000 to 9999 fits
// (a nanosecond count alone spans only about 1678 to 2262).
struct Instant {
  std::chrono::sys_seconds seconds{};
  uint32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// A parsed RFC 3339 time: the instant and the offset it was written with.
struct Timestamp {
  Instant utc;
  int offset_minutes = 0;
};

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)"; 't', 'z' and a blank in place of 'T' are
// accepted too, as RFC 3339 allows. Up to nine fractional digits are kept.
Result<Timestamp> parse_rfc3339(std::string_view text);

// UTC text with "+00:00" and the fewest of 0, 3, 6 or 9 fractional digits that show the time
// exactly: 2026-05-26T09:15:02.120+00:00.
std::string format_rfc3339(Instant instant);

Instant now();

// The current time in the stored form above.
std::string now_iso8601();

// Milliseconds since the Unix epoch, the form of activity-event times.
int64_t now_unix_millis();

// The UTC calendar date of an instant as "YYYY-MM-DD".
std::string utc_date(Instant instant);

}  // namespace voruduv_studio::utils::time
