#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace llm_engine {

// The class of a failure, set where it starts and kept on the way up.
enum class ErrorKind { kInvalid, kNotFound, kIo, kUnsupported, kCancelled, kInternal };

// A failure as a value: a root phrase and the context phrases callers added around it.
class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string root);

  Error context(std::string phrase) &&;

  ErrorKind kind() const { return kind_; }
  const std::string& root() const { return chain_.front(); }
  // Outermost first, joined by ": ".
  std::string message() const;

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

template <typename T>
std::unexpected<Error> wrap(Result<T>&& failed, std::string phrase) {
  return std::unexpected(std::move(failed.error()).context(std::move(phrase)));
}

}  // namespace llm_engine
