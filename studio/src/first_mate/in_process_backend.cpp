#include "first_mate/in_process_backend.h"

#include <atomic>
#include <new>
#include <stop_token>
#include <vector>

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
  // Trailing "/" and "." components are skipped, for the file name and for its directory alike
  // ("models/m.gguf/" is m.gguf in models); ".." leaves no file name.
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  const std::filesystem::path name = parts.empty() ? std::filesystem::path() : parts.back();
  if (name.empty() || name == ".." || name == path.root_path()) {
    return fail(ErrorKind::kInvalid,
                fmt::format("GGUF model path has no file name: {}", path.string()));
  }
  std::filesystem::path dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) dir /= parts[i];
  // The engine opens the directory and file name as given: a name that is not UTF-8 still opens.
  Result<std::unique_ptr<llm_engine::Model>> model = fail(ErrorKind::kInternal, "not loaded");
  try {
    auto loaded = llm_engine::Model::load(dir / name);
    if (loaded) {
      model = std::move(*loaded);
    } else {
      model = std::unexpected(engine_error(loaded.error()));
    }
  } catch (const std::bad_alloc&) {
    // A file that asks for more memory than there is fails this job, not the studio.
    model = fail(ErrorKind::kUnavailable, "out of memory");
  }
  if (!model) {
    return wrap(std::move(model.error()),
                fmt::format("loading GGUF first-mate model {}", path.string()));
  }
  return std::unique_ptr<InProcessBackend>(new InProcessBackend(std::move(*model)));
}

Result<std::string> InProcessBackend::chat(const first_mate::ChatRequest& request) const {
  llm_engine::ChatRequest engine_request;
  engine_request.system = request.system;
  engine_request.user = request.user;
  engine_request.options.json_object = request.json;
  engine_request.options.max_new_tokens = max_new_tokens_;
  std::atomic<bool> cancel = false;
  engine_request.options.cancel = &cancel;
  std::stop_callback on_stop(request.stop, [&cancel] { cancel = true; });
  constexpr const char* kFailed = "in-process engine: in-process chat request failed";
  try {
    auto reply = llm_engine::chat(*model_, engine_request);
    if (!reply) return wrap(engine_error(reply.error()), kFailed);
    if (reply->stop == llm_engine::StopReason::kCancelled) {
      return wrap(Error(ErrorKind::kUnavailable, "cancelled"), kFailed);
    }
    return std::move(reply->text);
  } catch (const std::bad_alloc&) {
    return wrap(Error(ErrorKind::kUnavailable, "out of memory"), kFailed);
  }
}

}  // namespace voruduv_studio::in_process_backend
