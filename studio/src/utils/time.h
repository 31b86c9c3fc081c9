#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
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

// `instant` moved by `by` (either way); milliseconds span any two instants of the years above.
Instant shifted(Instant instant, std::chrono::milliseconds by);
// How far `later` lies after `earlier`, to the millisecond (negative when it lies before).
std::chrono::milliseconds between(Instant earlier, Instant later);

// How far another machine's wall clock runs ahead of this one's (behind when negative), measured
// from the time it states it wrote a message; unknown when it states none (an older build).
struct PeerClock {
  std::optional<std::chrono::milliseconds> ahead = std::nullopt;

  // From the peer's stated time and this clock when the message went out and its answer came
  // back (the same instant for a message received unasked); a time that does not parse is
  // unknown.
  static PeerClock measure(const std::optional<std::string>& peer_now, const Instant& sent,
                           const Instant& received);
  // A time on the peer's clock in this clock's terms.
  Instant to_local(const Instant& peer_time) const;
};

// The current time in the stored form above.
std::string now_iso8601();

// Milliseconds since the Unix epoch, the form of activity-event times.
int64_t now_unix_millis();

// The UTC calendar date of an instant as "YYYY-MM-DD".
std::string utc_date(Instant instant);

}  // namespace voruduv_studio::utils::time
