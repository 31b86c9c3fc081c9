/*
 * Finds the shell's configuration, or creates one on the first launch, and keeps the desktop's
 * device id. An explicit path is loaded as given; otherwise shell_locations() names the managed
 * file, which is loaded if it exists. If it does not, the data root, the models folder and the
 * token are made first and the configuration is written last. A launch cut short before that write
 * is therefore repeated by the next one, and each step accepts what is already there.
 */
#include "config_synth.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "utils/files.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/text.h"
#include "utils/toml_edit.h"
#include "utils/uuid.h"

namespace voruduv_shell::config_synth {

namespace fs = std::filesystem;
using voruduv_studio::Error;
using voruduv_studio::ErrorKind;
using voruduv_studio::Result;
using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;
namespace files = voruduv_studio::utils::files;

namespace {

// An XDG base variable counts only when it holds an absolute path.
std::optional<fs::path> xdg_dir(const char* variable, const char* fallback_under_home) {
  // A relative value is passed over as if the variable were unset, and the folder under HOME is
  // used.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return fs::path(value);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return fs::path(home) / fallback_under_home;
}

// Checks the encoding before rendering, because TOML text must be UTF-8 while a Linux path may
// hold other bytes. `what` names the setting in the error.
Result<std::string> quoted(const fs::path& path, const char* what) {
  const std::string text = path.string();
  if (!files::is_valid_utf8(text)) {
    return voruduv_studio::fail(ErrorKind::kInvalid, std::string("quoting ") + what +
                                                         ": path is not UTF-8 text");
  }
  return voruduv_studio::utils::toml_edit::render(voruduv_studio::utils::toml_edit::Value(text));
}

// A folder that already exists counts as success, which lets an interrupted first launch run
// again. `phrase` becomes the context of the system's error text.
Status create_dirs(const fs::path& dir, std::string phrase) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error(ErrorKind::kIo, ec.message()).context(std::move(phrase)));
  return {};
}

// A missing token file, or one holding only blanks (which the studio would refuse for ever), gets
// a fresh token; any other existing file is kept as it is.
Status ensure_token(const fs::path& token_file) {
  // Four outcomes: a token with content is kept, a blank one is replaced, a missing file is
  // created, and a file that exists but cannot be read is an error.
  if (auto existing = files::read_file(token_file); existing) {
    if (!voruduv_studio::utils::text::trim(*existing).empty()) return {};
  } else {
    std::error_code ec;
    // Without this check a failed read would look like a missing file, and a token already handed
    // to devices could be overwritten.
    if (fs::exists(token_file, ec)) {
      return wrap(std::move(existing), "reading token " + token_file.string());
    }
  }
  const std::string token = voruduv_studio::utils::random_hex(32);
  if (auto written = files::write_atomically(token_file, token, 0600); !written) {
    return wrap(std::move(written), "writing token " + token_file.string());
  }
  // Sets the mode on the final path as well, so that the token ends up readable and writable by
  // its owner alone.
  if (::chmod(token_file.c_str(), 0600) != 0) {
    return std::unexpected(
        Error(ErrorKind::kIo, voruduv_studio::errno_text(errno)).context("chmod 600 on token"));
  }
  return {};
}

}  // namespace

Result<Locations> shell_locations() {
  if (const char* home = std::getenv("VORUDUV_SHELL_DATA_HOME"); home != nullptr) {
    const fs::path base(home);
    return Locations{base / "config" / "voruduv-studio.toml", base / "data" / "studio"};
  }
  auto config_home = xdg_dir("XDG_CONFIG_HOME", ".config");
  auto data_home = xdg_dir("XDG_DATA_HOME", ".local/share");
  // Both folders are required: one usable XDG variable does not help when the other needs a HOME
  // that is missing.
  if (!config_home || !data_home) {
    return voruduv_studio::fail(ErrorKind::kNotFound, "resolving OS application-data directories");
  }
  return Locations{*config_home / "ferrowin" / "voruduv-studio.toml",
                   *data_home / "ferrowin" / "studio"};
}

Result<std::string> render_template(const fs::path& data_root, const fs::path& token_file) {
  // Both paths are checked before the text is begun, so a path that cannot be quoted gives an
  // error and no partial text.
  auto root = quoted(data_root, "data_root");
  if (!root) return std::unexpected(root.error());
  auto token = quoted(token_file, "upload_token_file");
  if (!token) return std::unexpected(token.error());
  std::string text;
  text += "# Written by the desktop shell on its first launch: the studio's settings.\n";
  text += "# Edit by hand only with care; the shell loads this file unchanged on\n";
  text += "# later launches, and the settings page changes the common keys safely.\n";
  text += "data_root = " + *root + "\n";
  text += "wireguard_interface = \"\"\n";
  text += "wireguard_endpoint_port = 51820\n";
  text += "http_port = 8723\n";
  text += "lan_interface = \"0.0.0.0\"\n";
  text += "upload_token_file = " + *token + "\n";
  text += "# Authentication is off in this default so that the pages of the desktop\n";
  text += "# window reach the studio without a token. Turn it on (and hand the token\n";
  text += "# to each device) before the studio is reachable from a network you do\n";
  text += "# not trust.\n";
  text += "require_auth = false\n";
  text += "\n";
  text += "[stt]\n";
  text += "runtime = \"whisper\"\n";
  text += "model = \"models/ggml-large-v3-turbo-q8_0.bin\"\n";
  text += "quantization = \"q8_0\"\n";
  text += "device = \"auto\"\n";
  text += "\n";
  text += "[llm]\n";
  text += "runtime = \"openai\"\n";
  text += "endpoint = \"http://localhost:11111\"\n";
  text += "model = \"gemma-4-26b-a4b-it-4bit\"\n";
  text += "api_key = \"\"\n";
  text += "enabled = false\n";
  text += "\n";
  text += "[modes]\n";
  text += "default = \"thoughts\"\n";
  text += "\n";
  text += "# mDNS advertises the studio on the local network so that phones can\n";
  text += "# find it for pairing; switch it off here or on the settings page\n";
  text += "# when the studio should stay unlisted.\n";
  text += "[mdns]\n";
  text += "enabled = true\n";
  text += "service_name = \"_ferrowin._tcp\"\n";
  text += "instance_name = \"Pellan's Studio\"\n";
  text += "\n";
  text += "[logging]\n";
  text += "level = \"info\"\n";
  text += "journald = false\n";
  return text;
}

Result<Loaded> load_or_synthesize(const std::optional<std::string>& explicit_path) {
  using voruduv_studio::config::Config;
  // An explicit path rules out the managed file: when it is missing or cannot be parsed, the error
  // is returned and nothing is synthesized.
  if (explicit_path) {
    spdlog::info("loading operator-specified config (override) {}", kv("config", *explicit_path));
    auto config = Config::load(*explicit_path);
    if (!config) return wrap(std::move(config), "loading config " + *explicit_path);
    return Loaded{std::move(*config), fs::path(*explicit_path)};
  }
  auto where = shell_locations();
  if (!where) return std::unexpected(where.error());
  const fs::path& path = where->config_file;
  std::error_code ec;
  (void)fs::status(path, ec);
  // An existing managed file is loaded unchanged. If it does not parse, that is an error and the
  // file stays, so the owner's edits are not replaced by the defaults.
  if (!ec && fs::exists(path, ec)) {
    spdlog::info("loading shell-managed config {}", kv("config", path.string()));
    auto config = Config::load(path);
    if (!config) return wrap(std::move(config), "loading config " + path.string());
    return Loaded{std::move(*config), path};
  }

  const fs::path& root = where->data_root;
  spdlog::info("no shell config found — synthesizing first-launch config (LAN-only) {} {}",
               kv("config", path.string()), kv("data_root", root.string()));
  std::error_code existed;
  // Must be asked before create_dirs, after which the root exists in either case. The answer
  // decides whether the permissions are narrowed; a root that was there before keeps its own.
  const bool fresh_root = !fs::exists(root, existed);
  if (auto made = create_dirs(root, "creating data_root " + root.string()); !made) {
    return std::unexpected(made.error());
  }
  // A new data root is the owner's alone.
  if (fresh_root) fs::permissions(root, fs::perms::owner_all, existed);
  if (auto made = create_dirs(root / "models", "creating models dir"); !made) {
    return std::unexpected(made.error());
  }
  if (path.has_parent_path()) {
    const fs::path dir = path.parent_path();
    if (auto made = create_dirs(dir, "creating config dir " + dir.string()); !made) {
      return std::unexpected(made.error());
    }
  }
  const fs::path token_file = root / "upload_token";
  // Comes before the configuration, which names this file, so a configuration on disk does not
  // point to a token that was yet to be written.
  if (auto token = ensure_token(token_file); !token) {
    return wrap(std::move(token), "generating upload token");
  }
  auto text = render_template(root, token_file);
  if (!text) return wrap(std::move(text), "writing config " + path.string());
  // This write completes the first launch: from here on the managed file exists and later launches
  // take the branch above.
  if (auto written = files::write_atomically(path, *text, 0600); !written) {
    return wrap(std::move(written), "writing config " + path.string());
  }
  // Reads the file back instead of using the text in memory, so the first launch goes through the
  // same parsing as later ones and a bad template shows at once.
  auto config = Config::load(path);
  if (!config) return wrap(std::move(config), "loading synthesized config " + path.string());
  return Loaded{std::move(*config), path};
}

// The id must stay the same across launches, so it is stored and reused. A file that cannot be
// read or holds only blanks is replaced by a new id.
Result<std::string> desktop_device_id(const fs::path& data_root) {
  const fs::path path = data_root / "desktop_device_id";
  if (auto text = files::read_utf8(path); text) {
    const auto id = voruduv_studio::utils::text::trim(*text);
    if (!id.empty()) return std::string(id);
  }
  std::string id = "desktop-" + voruduv_studio::utils::new_uuid_v4();
  // A failed write is an error, since returning the unsaved id would give the desktop another
  // identity at the next launch.
  if (auto written = files::write_atomically(path, id, 0644); !written) {
    return wrap(std::move(written), "writing desktop device id " + path.string());
  }
  return id;
}

}  // namespace voruduv_shell::config_synth
