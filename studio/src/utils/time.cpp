/*
 * Converts between RFC 3339 text and instants, and does millisecond arithmetic on them. An instant
 * counts seconds from the Unix epoch plus a nanosecond part that runs forward from that second,
 * also before 1970, so conversions round seconds down and shifted() carries between the parts.
 * PeerClock combines parsing and arithmetic to translate another machine's times into this clock's
 * terms.
 */
#include "utils/time.h"

#include <fmt/format.h>

#include <cctype>

namespace voruduv_studio::utils::time {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Reads exactly `count` digits. On failure neither pos nor out changes; on success pos stands
// behind the digits.
bool read_digits(std::string_view text, size_t& pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

Error bad_time(std::string_view text) {
  return Error(ErrorKind::kInvalid, fmt::format("invalid RFC 3339 time '{}'", text));
}

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view text) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_digits(text, pos, 2, day)) {
    return std::unexpected(bad_time(text));
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::unexpected(bad_time(text));
  }
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_digits(text, pos, 2, second)) {
    return std::unexpected(bad_time(text));
  }
  int64_t fraction_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      // Digits past the ninth are consumed but dropped, so a longer fraction is cut and not
      // rounded.
      if (digits < 9) fraction_ns = fraction_ns * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::unexpected(bad_time(text));
    // Scales short fractions up to nanoseconds: ".12" reads as 12 and takes seven more zeros,
    // giving 120,000,000.
    for (size_t i = digits; i < 9; ++i) fraction_ns *= 10;
  }
  int offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, om) || oh > 23 || om > 59) {
      return std::unexpected(bad_time(text));
    }
    // The sign covers hours and minutes alike: "-05:30" gives -330.
    offset = sign * (oh * 60 + om);
  } else {
    return std::unexpected(bad_time(text));
  }
  // Text left over after the offset makes the whole time invalid.
  if (pos != text.size()) return std::unexpected(bad_time(text));

  std::chrono::year_month_day ymd{std::chrono::year(year),
                                  std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // A leap second (":60") is accepted as RFC 3339 allows and lands on the next second.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::unexpected(bad_time(text));

  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
               std::chrono::minutes(minute) + std::chrono::seconds(second);
  Timestamp out;
  // The offset says how far local time is ahead of UTC, so it is subtracted: 10:00 at -05:30
  // becomes 15:30 UTC.
  out.utc.seconds = std::chrono::sys_seconds(local - std::chrono::minutes(offset));
  out.utc.nanos = static_cast<uint32_t>(fraction_ns);
  out.offset_minutes = offset;
  return out;
}

std::string format_rfc3339(Instant instant) {
  // floor rounds towards the past, so one second before the epoch falls on 1969-12-31 at 23:59:59;
  // truncation would pick the wrong day and a negative time.
  auto day_point = std::chrono::floor<days>(instant.seconds);
  std::chrono::year_month_day ymd(day_point);
  std::chrono::hh_mm_ss<std::chrono::seconds> hms(instant.seconds - day_point);
  int64_t ns = instant.nanos;
  std::string fraction;
  if (ns != 0) {
    // The coarsest unit that divides evenly wins: 120,000,000 ns prints as ".120", and 120,500,000
    // ns as ".120500".
    if (ns % 1'000'000 == 0) {
      fraction = fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      fraction = fmt::format(".{:06}", ns / 1'000);
    } else {
      fraction = fmt::format(".{:09}", ns);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(), fraction);
}

Instant now() {
  auto t = std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  return Instant{secs, static_cast<uint32_t>((t - secs).count())};
}

Instant shifted(Instant instant, std::chrono::milliseconds by) {
  // Division and remainder both truncate towards zero, so the two parts of a negative shift are
  // both negative or zero. With nanos below one billion, the sum lies between minus one and two
  // billion, and a single carry is enough. Moving 0.2 s by -1500 ms gives -1 s and -300,000,000
  // ns, which becomes -2 s and 700,000,000 ns.
  const int64_t nanos = static_cast<int64_t>(instant.nanos) + (by.count() % 1000) * 1'000'000;
  auto seconds = instant.seconds + std::chrono::seconds(by.count() / 1000);
  int64_t rest = nanos;
  if (rest < 0) {
    rest += 1'000'000'000;
    seconds -= std::chrono::seconds(1);
  } else if (rest >= 1'000'000'000) {
    rest -= 1'000'000'000;
    seconds += std::chrono::seconds(1);
  }
  return Instant{seconds, static_cast<uint32_t>(rest)};
}

std::chrono::milliseconds between(Instant earlier, Instant later) {
  const auto seconds = (later.seconds - earlier.seconds).count();
  const int64_t nanos = static_cast<int64_t>(later.nanos) - static_cast<int64_t>(earlier.nanos);
  // The nanosecond difference may be negative and then reduces the total: from 10.9 s to 12.1 s is
  // 2000 - 800 = 1200 ms.
  return std::chrono::milliseconds(seconds * 1000 + nanos / 1'000'000);
}

PeerClock PeerClock::measure(const std::optional<std::string>& peer_now, const Instant& sent,
                             const Instant& received) {
  if (!peer_now) return {};
  auto stated = parse_rfc3339(*peer_now);
  if (!stated) return {};
  // The peer wrote its time somewhere between the two; the middle halves the error of a slow link.
  const Instant midpoint = shifted(sent, between(sent, received) / 2);
  // With sent at 10.0 s, received at 10.4 s and a stated time of 15.2 s, the midpoint is 10.2 s
  // and the peer is 5000 ms ahead.
  return PeerClock{between(midpoint, stated->utc)};
}

Instant PeerClock::to_local(const Instant& peer_time) const {
  // Without a measurement the peer's time passes through unchanged.
  return ahead ? shifted(peer_time, -*ahead) : peer_time;
}

std::string now_iso8601() { return format_rfc3339(now()); }

int64_t now_unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc_date(Instant instant) {
  std::chrono::year_month_day ymd(std::chrono::floor<days>(instant.seconds));
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace voruduv_studio::utils::time
