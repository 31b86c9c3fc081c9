/*
 * Settles the studio's identifier from up to three sources in turn and returns at the first
 * non-empty one; only the last writes to disk, so the next start with the same data root finds it
 * there.
 */
#include "boot/studio_id.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/files.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/uuid.h"

namespace voruduv_studio::boot {

using utils::log::kv;

Result<std::string> resolve_studio_id(std::string_view configured,
                                      const std::filesystem::path& data_root) {
  // Returned untrimmed and not stored, so "studio_id.txt" keeps whatever it held.
  if (!configured.empty()) return std::string(configured);
  std::filesystem::path path = data_root / "studio_id.txt";
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    // A file that cannot be read ends the call, so its id is not replaced by a new one.
    auto text = utils::files::read_file(path);
    if (!text) return wrap(std::move(text), fmt::format("reading {}", path.string()));
    if (!utils::files::is_valid_utf8(*text)) {
      return wrap(Error(ErrorKind::kInvalid, "stream did not contain valid UTF-8"),
                  fmt::format("reading {}", path.string()));
    }
    std::string_view id = utils::text::trim(*text);
    // A blank file falls through and is overwritten.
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
