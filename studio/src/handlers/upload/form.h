#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpserver/message.h"
#include "utils/error.h"

// The multipart form of POST /upload, read as it streams in: the "audio" file part goes straight
// to a temporary file, the text fields into small bounded strings.
namespace voruduv_studio::handlers::upload {

// A file that is removed when this goes, unless it was moved away and `release`d.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

struct UploadForm {
  std::string device_id;
  std::string client_uuid;
  std::string stardate;
  double duration_s = 0.0;
  std::string mode;
  std::optional<std::string> capture_surface;
  // The "audio" part's content type; absent when the part had none or was a plain value.
  std::optional<std::string> audio_content_type;
  std::unique_ptr<TempFile> audio;  // the streamed recording, under the temporary directory
};

// Why a form could not be read: kInvalid when the form itself is at fault (a missing field, a
// duration that is not a number, a body that is not a multipart form), kIo when the temporary file
// could not be written.
Result<UploadForm> read_form(const httpserver::Request& request,
                             const httpserver::ContentReader& reader,
                             const std::filesystem::path& tmp_dir);

// "ogg", "m4a", "wav" or "mp3" by the "audio" part's content type (type and subtype in any letter
// case, parameters ignored); nothing for any other type.
std::optional<std::string_view> audio_extension(const UploadForm& form);

}  // namespace voruduv_studio::handlers::upload
