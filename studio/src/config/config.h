#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

// The studio's settings: one TOML file, read once at start-up into a plain value that every
// component copies. Edits through the settings API are in config_knobs.h.
namespace voruduv_studio::config {

// Spelled in the file exactly as the lowercase names below; no other spellings.
enum class ReplicaPolicy { kFull, kPartial };
enum class ReclaimPosture { kAuto, kManual };
enum class ReleasePosture { kKeep, kAfterConfirm };

std::string_view to_text(ReplicaPolicy policy);    // "full", "partial"
std::string_view to_text(ReclaimPosture posture);  // "auto", "manual"
std::string_view to_text(ReleasePosture posture);  // "keep", "after_confirm"

// The one speech-recognition runtime; the default and the only value validate accepts.
inline constexpr std::string_view kSttRuntime = "whisper";

struct SttConfig {
  std::string runtime{kSttRuntime};
  std::string model;
  std::string quantization = "q8_0";
  std::string device = "auto";
  std::optional<std::string> language;
};

// The eight optional text keys default to the empty text.
struct LlmConfig {
  std::string runtime;
  std::string endpoint;
  std::string model;
  std::string api_key;
  std::string prompt_template;
  bool enabled = false;
  std::string t2_prompt_file;
  std::string t3_prompt_file;
  std::string t4_prompt_file;
  std::string pass_action_items_prompt_file;
  std::string smell_test_prompt_file;
  std::string context_file;
  bool auto_action_items = false;
};

// Carries nothing; present in the file or not, its keys are dropped.
struct WorkerConfig {};

struct ModesConfig {
  std::string default_mode;  // the file's `default`
};

struct MdnsConfig {
  bool enabled = false;
  std::string service_name;
  std::string instance_name;
};

struct LoggingConfig {
  std::string level;  // not checked at load; applied only through the log-level handle
  bool journald = false;
};

// Every key optional; a default-constructed value is what an absent [pairing] gives.
struct PairingConfig {
  std::string wg_subnet = "10.100.0.0/24";
  std::uint8_t wg_allocation_floor = 42;
  std::uint32_t pair_rate_limit_per_min = 10;
  std::string mutation = "active";
  std::string interface_strategy = "shared";
  std::string allocation_strategy = "lowest_free";
  std::optional<std::string> studio_id;
  std::uint64_t pending_expires_s = 300;
  std::uint64_t pair_poll_after_s = 2;
  bool auto_accept_pairing = false;

  // The studio's own address on the WireGuard network: the first three octets of the address in
  // `wg_subnet`, then 1. Fails with "invalid base IP in wg_subnet: {wg_subnet}".
  Result<std::string> studio_wg_ip() const;
};

struct RetentionConfig {
  ReclaimPosture reclaim = ReclaimPosture::kAuto;
  ReleasePosture release = ReleasePosture::kKeep;
};

// The parsed configuration file. Immutable after load; every holder owns its copy.
struct Config {
  std::filesystem::path data_root;
  std::string wireguard_interface;  // empty: LAN-only
  std::uint16_t wireguard_endpoint_port = 0;
  std::uint16_t http_port = 0;
  std::string lan_interface;
  std::filesystem::path upload_token_file;
  SttConfig stt;
  LlmConfig llm;
  WorkerConfig worker;
  ModesConfig modes;
  MdnsConfig mdns;
  LoggingConfig logging;
  bool require_auth = true;
  // Further names the studio answers to in `Host`, as the home router's DNS gives them
  // ("studio.lan"); empty by default.
  std::vector<std::string> host_names;
  PairingConfig pairing;
  RetentionConfig retention;
  ReplicaPolicy replica_policy = ReplicaPolicy::kFull;

  // Reads, parses and validates the file. Failures: "reading config file {path}" around the I/O
  // error, "parsing config file {path}" around the reader's error, or validate's message as is.
  static Result<Config> load(const std::filesystem::path& path);

  // Checks the runtime words and tags, then (only with require_auth) that the token file has no
  // group or other permission bits. Returns the first failing check.
  Status validate() const;

  // The token in `upload_token_file`, read afresh, with white space trimmed from both ends.
  Result<std::string> upload_token() const;
};

// Reads TOML text into a Config without validating it. The error is the reader's own message
// with the key and its position; callers add their context.
Result<Config> read_config(std::string_view text);

// A model path from the file: absolute as written, else under the data root. No tilde expansion.
std::filesystem::path resolve_model_path(const std::filesystem::path& data_root,
                                         std::string_view model);

// The path the configuration was loaded from, kept so that settings edits go to the same file.
struct ConfigPath {
  std::filesystem::path path;
};

// Applies a new log level given as text. Copies share one callable; safe to call from any thread
// when the callable is. A handle made without a callable always fails, so that a live level
// change is reported as needing a restart.
class LogLevelHandle {
 public:
  using Apply = std::function<Status(std::string_view level)>;

  LogLevelHandle() = default;
  explicit LogLevelHandle(Apply apply) : apply_(std::make_shared<const Apply>(std::move(apply))) {}

  Status operator()(std::string_view level) const;

 private:
  std::shared_ptr<const Apply> apply_;
};

}  // namespace voruduv_studio::config
