#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace voruduv_shell::desktop_capture {

// One finished recording: the text fields of its upload and the content of its recovery sidecar.
struct UploadMeta {
  std::string device_id;
  std::string client_uuid;
  std::string stardate;
  double duration_s = 0;
  std::string capture_surface;
  friend bool operator==(const UploadMeta&, const UploadMeta&) = default;
};

// The surface a stored recording without one was made on.
inline std::string default_surface() { return "desktop_button"; }

// The shortest decimal that reads back to the same double: 2.75, 3 (no exponent for the
// lengths a recording can have).
std::string format_duration(double seconds);

// The sidecar's JSON text: the five keys in order, two-space indent, no final line break.
std::string encode_sidecar(const UploadMeta& meta);
// Keys in any order, others ignored, a repeated key refused; "capture_surface" may be missing.
voruduv_studio::Result<UploadMeta> decode_sidecar(std::string_view text);

// "<uuid>.recover.json" beside "<uuid>.wav".
std::filesystem::path sidecar_path(const std::filesystem::path& wav_path);

// Recordings larger than this are sent converted (convert.h): the studio's upload route takes
// 512 MiB in all, form fields included.
inline constexpr uint64_t kConvertAboveBytes = uint64_t{500} << 20;

struct SubmitOptions {
  std::chrono::milliseconds attempt_timeout{30000};
  // The pause between submit's two attempts, and the first back-off of a delivery.
  std::chrono::milliseconds retry_pause{500};
  // The longest wait between two delivery attempts of one memo.
  std::chrono::milliseconds max_backoff{30000};
  uint64_t convert_above_bytes = kConvertAboveBytes;
};

// Posts the recording to the studio's /upload on 127.0.0.1:port, never through a proxy, at most
// two attempts. 202 and 409 mean delivered. A refusal that no retry changes (a 4xx other than
// 408 and 429) fails with kind kInvalid and what the owner can do as its cause.
voruduv_studio::Status submit(uint16_t studio_port, const std::string& upload_token,
                              const std::filesystem::path& wav_path, const UploadMeta& meta,
                              const SubmitOptions& options = {});

// One attempt of `submit` with the audio at `audio_path` of MIME type `audio_type` (its file
// name is the client uuid with the path's extension), bounded by `timeout`.
voruduv_studio::Status upload_once(uint16_t studio_port, const std::string& upload_token,
                                   const std::filesystem::path& audio_path, const char* audio_type,
                                   const UploadMeta& meta, std::chrono::milliseconds timeout);

// Whether a failed upload was a refusal that no retry changes.
inline bool permanent_refusal(const voruduv_studio::Error& error) {
  return error.kind() == voruduv_studio::ErrorKind::kInvalid;
}

// Writes the sidecar atomically (through a hidden temporary name that does not end in ".json",
// so a crash mid-write never leaves half a sidecar for the drain). Failures are logged.
void write_recovery_sidecar(const std::filesystem::path& wav_path, const UploadMeta& meta);

}  // namespace voruduv_shell::desktop_capture
