#include "boot/studio_id.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/files.h"
#include "utils/log.h"
#include "utils/uuid.h"

namespace voruduv_studio::boot {
namespace {

using utils::log::kv;

std::string_view trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

}  // namespace

Result<std::string> resolve_studio_id(std::string_view configured,
                                      const std::filesystem::path& data_root) {
  if (!configured.empty()) return std::string(configured);
  std::filesystem::path path = data_root / "studio_id.txt";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto text = utils::files::read_file(path);
    if (!text) return wrap(std::move(text), fmt::format("reading {}", path.string()));
    if (!utils::files::is_valid_utf8(*text)) {
      return wrap(Error(ErrorKind::kInvalid, "stream did not contain valid UTF-8"),
                  fmt::format("reading {}", path.string()));
    }
    std::string_view id = trim_space(*text);
    if (!id.empty()) return std::string(id);
  }
  std::string id = utils::new_uuid_v4();
  if (auto written = utils::files::write_atomically(path, id); !written) {
    return wrap(std::move(written), fmt::format("writing studio_id to {}", path.string()));
  }
  spdlog::info("generated new studio_id {} {}", kv("path", path.string()), kv("studio_id", id));
  return id;
}

}  // namespace voruduv_studio::boot
