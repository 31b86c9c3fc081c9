/*
 * Sets up spdlog for the process and formats key=value fields for its messages. Level names from
 * the environment and from later calls go through one parser, so both accept the same spellings,
 * and an unknown name leaves the level as it was. The field helpers only build text and do not
 * touch the logger.
 */
#include "utils/log.h"

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace voruduv_studio::utils::log {
namespace {

// Prints the level in capitals, as the log lines show it.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "OFF"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

}  // namespace

Result<spdlog::level::level_enum> parse_level(std::string_view name) {
  std::string lower;
  for (char c : name) {
    // White space is dropped anywhere in the name, so " Warn " becomes "warn". The casts matter
    // because isspace and tolower are undefined for negative char values.
    if (!std::isspace(static_cast<unsigned char>(c))) {
      lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  struct Name {
    std::string_view text;
    spdlog::level::level_enum level;
  };
  static constexpr Name kNames[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
  };
  for (const auto& n : kNames) {
    if (n.text == lower) return n.level;
  }
  return fail(ErrorKind::kInvalid,
              fmt::format("unknown log level '{}' (expected one of trace, debug, info, warn, "
                          "error, critical, off)",
                          name));
}

Status init_from_env() {
  const char* env = std::getenv("SPDLOG_LEVEL");
  // A variable that is set but empty counts as unset.
  std::string_view wanted = (env != nullptr && *env != '\0') ? env : "info";
  auto level = parse_level(wanted);
  if (!level) return wrap(std::move(level), "reading SPDLOG_LEVEL");

  // This registers the name, and spdlog throws when a name is registered twice, so install the
  // logger once per process.
  auto logger = spdlog::stdout_logger_mt("ostrelle");
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be added before set_pattern, which compiles the pattern at once. The literal Z
  // holds because the formatter uses UTC.
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %* %v");
  logger->set_formatter(std::move(formatter));
  logger->set_level(*level);
  // Trace is the lowest level, so each record written is flushed immediately.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  return {};
}

Status set_level(std::string_view name) {
  auto level = parse_level(name);
  if (!level) return std::unexpected(std::move(level.error()));
  // Applies to every registered logger, not just the default one.
  spdlog::set_level(*level);
  return {};
}

std::string quote(std::string_view value) {
  // An empty value is not plain and prints as "", so the field stays visible. Bytes above 0x7F
  // pass, which leaves UTF-8 words bare, while a=b gets quotes.
  bool plain = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7F && c != '"' && c != '=' && c != '\\';
  });
  if (plain) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20 || u == 0x7F) {
          // The escape byte 0x1B, for example, is written as \x1b.
          out += fmt::format("\\x{:02x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

std::string kv(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + quote(value);
}

}  // namespace voruduv_studio::utils::log
