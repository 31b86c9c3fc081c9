#pragma once

#include <spdlog/spdlog.h>

#include <concepts>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace voruduv_studio::utils::log {

// Parses a level name: trace, debug, info, warn (or warning), error, critical, off, in any case.
// An unknown name is refused rather than silencing the log.
Result<spdlog::level::level_enum> parse_level(std::string_view name);

// Installs the process's logger on standard output, one line per record
// ("2026-05-26T09:15:02.120Z INFO message key=value"), with the level taken from SPDLOG_LEVEL
// (default "info"). Fails, leaving the default logger in place, when SPDLOG_LEVEL names no level.
Status init_from_env();

// Applies a level name to the running logger.
Status set_level(std::string_view name);

// The value as a log field: bare when it is a plain word, else double-quoted with quotes,
// backslashes and control characters escaped.
std::string quote(std::string_view value);

// "key=value" with the value quoted as `quote` does.
std::string kv(std::string_view key, std::string_view value);
inline std::string kv(std::string_view key, const char* value) {
  return kv(key, std::string_view(value));
}
inline std::string kv(std::string_view key, const std::string& value) {
  return kv(key, std::string_view(value));
}
template <typename T>
  requires std::integral<T> || std::floating_point<T>
std::string kv(std::string_view key, T value) {
  if constexpr (std::same_as<T, bool>) {
    return std::string(key) + "=" + (value ? "true" : "false");
  } else {
    return std::string(key) + "=" + std::to_string(value);
  }
}

}  // namespace voruduv_studio::utils::log
