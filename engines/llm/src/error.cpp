/*
 * Collects an error's root cause and the context phrases added as it travels up, then joins them
 * in reverse, so the outermost context reads first.
 */
#include "llm_engine/error.h"

namespace llm_engine {

Error::Error(ErrorKind kind, std::string root) : kind_(kind) { chain_.push_back(std::move(root)); }

Error Error::context(std::string phrase) && {
  chain_.push_back(std::move(phrase));
  return std::move(*this);
}

std::string Error::message() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

}  // namespace llm_engine
