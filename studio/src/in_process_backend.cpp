#include "in_process_backend.h"

#include <fmt/format.h>

namespace voruduv_studio::in_process_backend {

Result<std::unique_ptr<InProcessBackend>> InProcessBackend::load(const std::filesystem::path& path) {
  if (!path.has_parent_path() || path == path.root_path()) {
    return fail(ErrorKind::kInvalid,
                fmt::format("GGUF model path has no parent directory: {}", path.string()));
  }
  // Trailing "/" and "." components are skipped; ".." leaves no file name.
  std::filesystem::path name;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    name = part;
  }
  if (name.empty() || name == ".." || name == path.root_path()) {
    return fail(ErrorKind::kInvalid,
                fmt::format("GGUF model path has no file name: {}", path.string()));
  }
  return wrap(Error(ErrorKind::kUnavailable, "no in-process engine in this build"),
              fmt::format("loading GGUF first-mate model {}", path.string()));
}

Result<std::string> InProcessBackend::chat(const first_mate::ChatRequest&) const {
  return wrap(Error(ErrorKind::kUnavailable, "no in-process engine in this build"),
              "in-process engine: in-process chat request failed");
}

}  // namespace voruduv_studio::in_process_backend
