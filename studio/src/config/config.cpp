/*
 * Loads the settings file and checks it before anything uses it, and derives a few values from it
 * on demand. Config::load chains reading, parsing and validation, and stops at the first failure.
 * Validation covers the accepted words and the token file's permissions, while the token's content
 * is examined only when upload_token is called. The log-level handle at the end forwards a level
 * to a callable supplied elsewhere.
 */
#include "config/config.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "utils/files.h"
#include "utils/text.h"

namespace voruduv_studio::config {
namespace {

// "[\"a\", \"b\"]": how the validation messages list the accepted words.
template <size_t N>
std::string quoted_list(const std::array<std::string_view, N>& words) {
  std::string out = "[";
  for (size_t i = 0; i < N; ++i) {
    // The separator goes before each word but the first, so "a" and "b" give ["a", "b"] with no
    // trailing comma.
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", words[i]);
  }
  return out + "]";
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::array<std::string_view, 7> kQuantizations{"q4_0", "q4_1", "q5_0", "q5_1",
                                                         "q8_0", "f16",  "f32"};
constexpr std::array<std::string_view, 4> kDevices{"auto", "cpu", "cuda", "metal"};
constexpr std::array<std::string_view, 3> kLlmRuntimes{"ollama", "openai", "in-process"};

// A whole file as UTF-8 text; the root phrase is the OS error or the encoding failure.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = utils::files::read_file(path);
  if (!text) return text;
  // Checked here so that an encoding failure is reported as such, before any parsing.
  if (!utils::files::is_valid_utf8(*text)) {
    return fail(ErrorKind::kInvalid, "stream did not contain valid UTF-8");
  }
  return text;
}

}  // namespace

Result<Config> Config::load(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return wrap(std::move(text), fmt::format("reading config file {}", path.string()));
  auto config = read_config(*text);
  if (!config) return wrap(std::move(config), fmt::format("parsing config file {}", path.string()));
  if (auto valid = config->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return config;
}

Status Config::validate() const {
  if (stt.runtime != kSttRuntime) {
    // The retired name gets its own message, which tells the user how to move on instead of
    // calling it unknown.
    if (stt.runtime == "faster-whisper") {
      return fail(ErrorKind::kInvalid,
                  "runtime 'faster-whisper' is no longer supported as of spec 0024; the Python "
                  "bridge has been removed. See studio/README.md § Upgrading.");
    }
    return fail(ErrorKind::kInvalid,
                fmt::format("unknown stt.runtime '{}' (expected '{}')", stt.runtime, kSttRuntime));
  }
  // The match is exact and case-sensitive: "q8_0" passes, "Q8_0" does not.
  if (!contains(kQuantizations, stt.quantization)) {
    return fail(
        ErrorKind::kInvalid,
        fmt::format("stt.quantization '{}' is not a ggml quantization tag (expected one of {})",
                    stt.quantization, quoted_list(kQuantizations)));
  }
  if (!contains(kDevices, stt.device)) {
    return fail(ErrorKind::kInvalid, fmt::format("stt.device '{}' invalid (expected one of {})",
                                                 stt.device, quoted_list(kDevices)));
  }
  if (!contains(kLlmRuntimes, llm.runtime)) {
    return fail(
        ErrorKind::kInvalid,
        fmt::format("unknown llm.runtime '{}' (expected 'ollama', 'openai', or 'in-process')",
                    llm.runtime));
  }
  // Without require_auth the token file may be absent here; upload_token still fails if it is then
  // asked for.
  if (require_auth) {
    struct stat st {};
    // stat follows symbolic links, so the mode judged is that of the target.
    if (::stat(upload_token_file.c_str(), &st) != 0) {
      // Saved at once, because the calls that build the message may change errno.
      const int err = errno;
      return wrap(Error(ErrorKind::kIo, errno_text(err)),
                  fmt::format("stat upload_token_file {}", upload_token_file.string()));
    }
    // The mask keeps the group and other bits: 0640 & 077 leaves 040 and is refused, while 0600
    // leaves 0 and passes.
    if ((st.st_mode & 077) != 0) {
      const std::string shown = upload_token_file.string();
      return fail(ErrorKind::kInvalid,
                  fmt::format("upload_token_file {} has permissions {:o} — must be 0600 or "
                              "tighter. Run: chmod 600 {}",
                              shown, st.st_mode & 0777, shown));
    }
  }
  return {};
}

Result<std::string> Config::upload_token() const {
  auto text = read_text_file(upload_token_file);
  if (!text) {
    return wrap(std::move(text),
                fmt::format("reading upload_token_file {}", upload_token_file.string()));
  }
  std::string_view token = utils::text::trim(*text);
  // A file holding only white space counts as empty.
  if (token.empty()) {
    return fail(ErrorKind::kInvalid,
                fmt::format("upload_token_file {} is empty", upload_token_file.string()));
  }
  return std::string(token);
}

std::filesystem::path resolve_model_path(const std::filesystem::path& data_root,
                                         std::string_view model) {
  // "/models/a.bin" stays as it is; "models/a.bin" is placed under the data root.
  if (model.starts_with('/')) return std::filesystem::path(model);
  return data_root / model;
}

Result<std::string> PairingConfig::studio_wg_ip() const {
  // Without a slash, find returns npos and substr keeps the whole text.
  const std::string base = wg_subnet.substr(0, wg_subnet.find('/'));
  std::array<unsigned char, 4> octets{};
  // inet_pton takes exactly four decimal octets, without leading zeros.
  if (::inet_pton(AF_INET, base.c_str(), octets.data()) != 1) {
    return fail(ErrorKind::kInvalid, fmt::format("invalid base IP in wg_subnet: {}", wg_subnet));
  }
  return fmt::format("{}.{}.{}.1", octets[0], octets[1], octets[2]);
}

Status LogLevelHandle::operator()(std::string_view level) const {
  // Two cases: a default-made handle has no pointer, and one made from an empty function has a
  // pointer to something that would throw when called.
  if (!apply_ || !*apply_) {
    return fail(ErrorKind::kUnavailable,
                "logging.level live-apply not available (subscriber has no reload handle)");
  }
  return (*apply_)(level);
}

}  // namespace voruduv_studio::config
