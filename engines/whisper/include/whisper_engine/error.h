#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace whisper_engine {

// A failure of the engine: a root phrase and the context phrases callers added around it.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string root) : chain_{std::move(root)} {}

  // Adds an outer phrase saying what the caller was doing.
  Error context(std::string phrase) && {
    chain_.push_back(std::move(phrase));
    return std::move(*this);
  }

  // Outermost first, joined by ": ".
  std::string message() const {
    std::string text;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
      if (!text.empty()) text += ": ";
      text += *it;
    }
    return text;
  }

 private:
  std::vector<std::string> chain_;  // root first
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string root) {
  return std::unexpected(Error(std::move(root)));
}

template <typename T>
std::unexpected<Error> wrap(Result<T>&& failed, std::string phrase) {
  return std::unexpected(std::move(failed.error()).context(std::move(phrase)));
}

}  // namespace whisper_engine
