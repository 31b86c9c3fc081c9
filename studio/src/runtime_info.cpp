/*
 * Gathers facts about the running process into a manifest, lays it out as JSON and leaves it on
 * disk in the data root. The collecting step takes its paths and port from the caller and the rest
 * from the environment and the process itself; the writing step goes through the same JSON form.
 * The digest of the embedded files is kept in a function-local static, so the first call pays for
 * the hashing and later ones copy the result.
 */
#include "runtime_info.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include <spdlog/spdlog.h>
#include <unistd.h>

#include "handlers/app_files.h"
#include "utils/files.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/sha256.h"

namespace voruduv_studio::runtime_info {
namespace {

using utils::log::kv;

// Paths in byte order, each followed by its contents, with nothing between them.
std::pair<std::string, uint64_t> compute_digest() {
  using handlers::app_files::WebDist;
  std::vector<std::string_view> paths;
  for (const auto& file : WebDist::files()) paths.push_back(file.path);
  // Sorting makes the hash independent of the order in which the files are listed.
  std::sort(paths.begin(), paths.end());
  utils::Sha256 hasher;
  uint64_t count = 0;
  for (std::string_view path : paths) {
    auto file = WebDist::get(path);
    // A path that cannot be fetched adds neither bytes nor a count, so the count matches what was
    // hashed.
    if (!file) continue;
    hasher.update(path);
    hasher.update(file->data);
    ++count;
  }
  utils::Sha256Digest digest = hasher.finish();
  return {utils::to_hex(digest), count};
}

}  // namespace

std::pair<std::string, uint64_t> frontend_embed_digest() {
  // Concurrent first callers wait for one computation, as a static's initialisation is
  // thread-safe.
  static const std::pair<std::string, uint64_t> kDigest = compute_digest();
  return kDigest;
}

RuntimeManifest RuntimeManifest::collect(uint16_t http_port, const std::filesystem::path& root,
                                         const std::filesystem::path& config_file) {
  RuntimeManifest m;
  auto [hash, files] = frontend_embed_digest();
  const char* runtime = std::getenv("VORUDUV_RUNTIME");
  // A value that is not UTF-8 counts as unset.
  m.runtime = runtime != nullptr && utils::files::is_valid_utf8(runtime) ? runtime : "bare";
  m.pid = static_cast<uint32_t>(getpid());
  m.port = http_port;
  m.data_root = root.string();
  m.db_path = (root / "voruduv.db").string();
  m.config_path = config_file.string();
  m.frontend_embed_hash = std::move(hash);
  m.frontend_embed_files = files;
  m.version = "0.1.0";
  return m;
}

utils::json::Json RuntimeManifest::to_json() const {
  utils::json::Json j = utils::json::Json::object();
  j["runtime"] = runtime;
  j["pid"] = pid;
  j["port"] = port;
  j["data_root"] = data_root;
  j["db_path"] = db_path;
  j["config_path"] = config_path;
  j["frontend_embed_hash"] = frontend_embed_hash;
  j["frontend_embed_files"] = frontend_embed_files;
  j["version"] = version;
  return j;
}

void RuntimeManifest::write_manifest(const std::filesystem::path& root) const {
  std::filesystem::path path = root / "runtime.json";
  if (auto written = utils::files::write_atomically(path, utils::json::dump_pretty(to_json()));
      !written) {
    spdlog::warn("failed to write runtime.json {} {}", kv("error", written.error().message()),
                 kv("path", path.string()));
  }
}

}  // namespace voruduv_studio::runtime_info
