/*
 * Reads a Content-Range header value in two independent passes. One takes the number after the
 * last slash, the other the number between the unit and the first dash, so a part that fails to
 * parse leaves the other standing. For "bytes 5-9/20" the result holds first 5 and total 20.
 */
#include "utils/content_range.h"

#include <algorithm>
#include <string_view>

#include "utils/text.h"

namespace voruduv_studio::utils {
namespace {

std::optional<uint64_t> total_of(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (c != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view total = text::trim(value.substr(slash + 1));
  if (total == "*") return std::nullopt;
  return text::parse_u64(total);
}

bool all_digits(std::string_view chars) {
  return std::ranges::all_of(chars, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ContentRange parse_content_range(const std::optional<std::string>& value) {
  ContentRange range;
  if (!value) return range;
  range.total = total_of(*value);
  std::string_view ranges = *value;
  constexpr std::string_view kUnit = "bytes ";
  if (!ranges.starts_with(kUnit)) return range;
  ranges.remove_prefix(kUnit.size());
  // Digits alone after "*/" leave that "/" the last one, so `total` is their value.
  range.unsatisfied = ranges.starts_with("*/") && all_digits(ranges.substr(2)) && range.total;
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return range;
  range.first = text::parse_u64(ranges.substr(0, dash));
  return range;
}

}  // namespace voruduv_studio::utils
