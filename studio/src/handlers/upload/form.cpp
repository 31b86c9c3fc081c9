/*
 * Turns a multipart upload into an UploadForm, with the audio streamed to a temporary file and the
 * text fields held in memory. The reader drives two callbacks: one opens a part and records its
 * name, the other receives that part's bytes in chunks, so they share current, current_is_file and
 * the audio descriptor. A callback that fails stores its reason in failure and stops the read by
 * returning false. Required fields are checked once the body is read. audio_extension then maps
 * the declared content type to a file extension.
 */
#include "handlers/upload/form.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include "utils/files.h"
#include "utils/text.h"

namespace voruduv_studio::handlers::upload {
namespace {

namespace fs = std::filesystem;

// Text fields are short; one longer than this is not a form this route takes.
constexpr std::size_t kFieldLimit = 64 * 1024;

constexpr std::array<std::string_view, 6> kTextFields = {
    "device_id", "client_uuid", "stardate", "duration_s", "mode", "capture_surface"};

// The common other names of each type are what recorders and browsers send.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kExtensions = {{
    {"video/ogg", "ogg"},   {"audio/ogg", "ogg"},      {"video/mp4", "m4a"},
    {"audio/mp4", "m4a"},   {"audio/x-m4a", "m4a"},    {"audio/m4a", "m4a"},
    {"audio/wav", "wav"},   {"audio/x-wav", "wav"},    {"audio/wave", "wav"},
    {"audio/vnd.wave", "wav"}, {"audio/mpeg", "mp3"},  {"audio/mp3", "mp3"},
    {"audio/mpeg3", "mp3"}, {"audio/x-mpeg", "mp3"},
}};

bool is_text_field(std::string_view name) {
  for (auto field : kTextFields) {
    if (field == name) return true;
  }
  return false;
}

// A decimal number as the form takes it: digits, a fraction, an exponent, an optional sign, or
// "inf", "infinity" and "nan" in any case. Nothing else, not even surrounding blanks.
std::optional<double> parse_number(std::string_view text) {
  // from_chars takes no leading plus, so one is dropped here: "+1.5" parses as 1.5, while "++1.5"
  // is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing text leaves end short of the last byte, so "5s" fails; a number too large for a
  // double fails through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Error unreadable(std::string root) {
  return Error(ErrorKind::kInvalid, std::move(root));
}

Result<std::pair<utils::files::UniqueFd, std::unique_ptr<TempFile>>> create_temp(
    const fs::path& tmp_dir) {
  // A failure here shows as the temporary file's.
  (void)utils::files::create_directories_durably(tmp_dir);
  // mkostemp overwrites the six X in pattern with the name it chose, so the path is taken from
  // pattern after the call.
  std::string pattern = (tmp_dir / "upload-XXXXXX").string();
  utils::files::UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(
        Error(ErrorKind::kIo, errno_text(errno))
            .context(fmt::format("creating temporary file in {}", tmp_dir.string())));
  }
  return std::pair{std::move(fd), std::make_unique<TempFile>(fs::path(pattern))};
}

}  // namespace

TempFile::~TempFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

Result<UploadForm> read_form(const httpserver::Request& request,
                             const httpserver::ContentReader& reader, const fs::path& tmp_dir) {
  if (!request.is_multipart_form_data()) {
    // Read and drop the body so the connection stays usable; the frame bounds its length.
    reader([](const char*, std::size_t) { return true; });
    return std::unexpected(unreadable("body is not a multipart form"));
  }

  std::map<std::string, std::string, std::less<>> texts;
  // The reader returns only a bool; this keeps the reason a callback stopped.
  std::optional<Error> failure;
  std::string current;  // name of the part being read
  bool current_is_file = false;
  bool audio_seen = false;
  UploadForm form;
  utils::files::UniqueFd audio_fd;

  const bool read = reader(
      [&](const httpserver::MultipartFormData& part) {
        current = part.name;
        current_is_file = !part.filename.empty();
        if (current == "audio") {
          if (audio_seen) {
            failure = unreadable("field audio given twice");
            return false;
          }
          // Set before the file test, so an audio part without a filename still counts as given.
          // It gets no file and no content type, and audio_extension then returns nullopt.
          audio_seen = true;
          if (!current_is_file) return true;  // a plain value matches no content type
          if (!part.content_type.empty()) form.audio_content_type = part.content_type;
          auto temp = create_temp(tmp_dir);
          if (!temp) {
            failure = std::move(temp.error());
            return false;
          }
          audio_fd = std::move(temp->first);
          // From here form owns the file, so a later early return destroys form and deletes the
          // file with it.
          form.audio = std::move(temp->second);
        } else if (is_text_field(current)) {
          if (!texts.emplace(current, std::string()).second) {
            failure = unreadable(fmt::format("field {} given twice", current));
            return false;
          }
        }
        return true;
      },
      [&](const char* data, std::size_t length) {
        const std::string_view chunk(data, length);
        if (current == "audio") {
          if (!current_is_file) return true;
          if (auto written = utils::files::write_all(audio_fd.get(), chunk); !written) {
            failure = std::move(written.error()).context("writing uploaded audio");
            return false;
          }
          return true;
        }
        auto field = texts.find(current);
        if (field == texts.end()) return true;  // a field this route does not know
        // The limit holds for the sum of a field's chunks: with 65,000 bytes stored, a chunk of
        // 600 makes 65,600, above 65,536, and is refused before it is appended.
        if (field->second.size() + length > kFieldLimit) {
          failure = unreadable(fmt::format("field {} too long", current));
          return false;
        }
        field->second.append(chunk);
        return true;
      });
  // Lets go of the descriptor on success and failure alike; the file itself stays as long as
  // form.audio does.
  audio_fd = utils::files::UniqueFd();
  // failure is tested first, because a callback that returned false also ends the read early and
  // would otherwise show up as a malformed body.
  if (failure) return std::unexpected(std::move(*failure));
  if (!read) return std::unexpected(unreadable("malformed multipart body"));

  // Tests presence, not content: an empty device_id passes, while an empty duration_s is refused
  // by parse_number below.
  for (auto name : {"device_id", "client_uuid", "stardate", "duration_s", "mode"}) {
    if (!texts.contains(name)) {
      return std::unexpected(unreadable(fmt::format("missing field {}", name)));
    }
  }
  if (!audio_seen) return std::unexpected(unreadable("missing field audio"));
  auto duration = parse_number(texts.find("duration_s")->second);
  if (!duration) return std::unexpected(unreadable("duration_s is not a number"));

  form.device_id = std::move(texts.find("device_id")->second);
  form.client_uuid = std::move(texts.find("client_uuid")->second);
  form.stardate = std::move(texts.find("stardate")->second);
  form.duration_s = *duration;
  form.mode = std::move(texts.find("mode")->second);
  if (auto surface = texts.find("capture_surface"); surface != texts.end()) {
    form.capture_surface = std::move(surface->second);
  }
  return form;
}

std::optional<std::string_view> audio_extension(const UploadForm& form) {
  if (!form.audio_content_type) return std::nullopt;
  std::string_view type = *form.audio_content_type;
  // Parameters are cut off first: "Audio/OGG; codecs=opus" becomes "audio/ogg" and gives "ogg".
  // Without a semicolon find returns npos and substr keeps the whole text.
  type = utils::text::trim(type.substr(0, type.find(';')));
  const std::string lowered = utils::text::ascii_lower(type);
  for (const auto& [content_type, extension] : kExtensions) {
    if (lowered == content_type) return extension;
  }
  return std::nullopt;
}

}  // namespace voruduv_studio::handlers::upload
