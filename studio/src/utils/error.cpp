/*
 * Keeps a failure as a list of phrases stored innermost first, so adding context is a plain
 * append, and the readers walk the list backwards to put the outermost phrase first. Also turns
 * errno values into text.
 */
#include "utils/error.h"

#include <cstring>

namespace voruduv_studio {

Error::Error(ErrorKind kind, std::string root) : kind_(kind) { chain_.push_back(std::move(root)); }

Error Error::context(std::string phrase) && {
  chain_.push_back(std::move(phrase));
  return std::move(*this);
}

Error Error::context(std::string phrase) const& {
  Error copy = *this;
  // Moving the copy selects the rvalue overload; called on the plain lvalue, this function would
  // recurse into itself.
  return std::move(copy).context(std::move(phrase));
}

std::string Error::message() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

std::vector<std::string> Error::chain() const { return {chain_.rbegin(), chain_.rend()}; }

std::string errno_text(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace voruduv_studio
