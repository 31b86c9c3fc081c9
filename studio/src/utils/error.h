#pragma once

#include <expected>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace voruduv_studio {

// The class of a failure, set where it starts and kept on the way up; one function per front end
// (HTTP status, job retry class) maps it.
enum class ErrorKind { kInvalid, kNotFound, kConflict, kUnavailable, kIo, kDatabase, kInternal };

// A failure as a value: a root phrase and the context phrases that callers added around it.
class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string root);

  // Adds an outer phrase saying what the caller was doing.
  Error context(std::string phrase) &&;
  Error context(std::string phrase) const&;

  ErrorKind kind() const { return kind_; }
  // The innermost phrase alone.
  const std::string& root() const { return chain_.front(); }
  // The outermost phrase alone: what the last caller was doing.
  const std::string& outermost() const { return chain_.back(); }
  // Outermost first, joined by ": ", e.g. "opening database: reading schema version: disk I/O error".
  std::string message() const;
  // Phrases outermost first.
  std::vector<std::string> chain() const;

 private:
  ErrorKind kind_;
  std::vector<std::string> chain_;  // root first
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string root) {
  return std::unexpected(Error(kind, std::move(root)));
}

// For the one-line early return: `if (!r) return wrap(std::move(r), "reading entry 6f1c…");`
template <typename T>
std::unexpected<Error> wrap(Result<T>&& failed, std::string phrase) {
  return std::unexpected(std::move(failed.error()).context(std::move(phrase)));
}

inline std::unexpected<Error> wrap(Error&& failed, std::string phrase) {
  return std::unexpected(std::move(failed).context(std::move(phrase)));
}

// "cancelled" once a stop is requested: long work checks it between its steps.
inline Status cancelled_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) return fail(ErrorKind::kUnavailable, "cancelled");
  return {};
}

// The text of an errno value, safe on any thread.
std::string errno_text(int errnum);

}  // namespace voruduv_studio
