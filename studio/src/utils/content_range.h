#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace voruduv_studio::utils {

// What a "Content-Range" response value says. Each part is read on its own, so a part one caller
// does not need never refuses the part it does.
struct ContentRange {
  // "bytes <first>-...": the unit is required, the number a decimal.
  std::optional<uint64_t> first;
  // The decimal after the last "/", white space around it trimmed; none for "*" or when the value
  // holds a control character or a byte outside ASCII.
  std::optional<uint64_t> total;
  // Exactly "bytes */<total>": the complete length a 416 names. Set only with `total`.
  bool unsatisfied = false;
};

// Nothing is set for a missing value.
ContentRange parse_content_range(const std::optional<std::string>& value);

}  // namespace voruduv_studio::utils
