#include "in_process_backend.h"

#include <fmt/format.h>

#include "llm_engine/generate.h"

namespace voruduv_studio::in_process_backend {
namespace {

// The engine's failure as a studio error; the engine's own text is the root phrase.
Error engine_error(const llm_engine::Error& error) { return Error(ErrorKind::kUnavailable, error.message()); }

}  // namespace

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
  // The engine opens the directory and file name as given: a name that is not UTF-8 still opens.
  auto model = llm_engine::Model::load(path.parent_path() / name);
  if (!model) {
    return wrap(engine_error(model.error()), fmt::format("loading GGUF first-mate model {}", path.string()));
  }
  return std::unique_ptr<InProcessBackend>(new InProcessBackend(std::move(*model)));
}

Result<std::string> InProcessBackend::chat(const first_mate::ChatRequest& request) const {
  llm_engine::ChatRequest engine_request;
  engine_request.system = request.system;
  engine_request.user = request.user;
  engine_request.options.json_object = request.json;
  auto reply = llm_engine::chat(*model_, engine_request);
  if (!reply) return wrap(engine_error(reply.error()), "in-process engine: in-process chat request failed");
  return std::move(reply->text);
}

}  // namespace voruduv_studio::in_process_backend
