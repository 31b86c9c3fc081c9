#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace voruduv_studio::utils::files {

// Owns a file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Reads a whole file. Failures carry the errno text as the root phrase.
Result<std::string> read_file(const std::filesystem::path& path);
// At most the first `max_bytes` bytes of a file.
Result<std::string> read_file_prefix(const std::filesystem::path& path, size_t max_bytes);

// A file's whole text when it reads as UTF-8; nothing otherwise, with the reason in `error`.
std::optional<std::string> read_utf8(const std::filesystem::path& path,
                                     std::string* error = nullptr);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Writes `content` to a hidden temporary sibling, fsyncs it, renames it over `path` and fsyncs the
// directory, so a crash or a full disk leaves either the old file or the new one, never a mix.
// The new file takes `mode` when given, else the mode of the file it replaces, else 0600: what
// the studio keeps is the owner's alone, whatever the umask.
Status write_atomically(const std::filesystem::path& path, std::string_view content,
                        std::optional<mode_t> mode = std::nullopt);

// Whether `name` is the hidden temporary sibling write_atomically writes through
// (".<name>.tmp-<12 hex digits>").
bool is_atomic_temporary(std::string_view name);
// Removes the temporaries that writes cut off by a crash left in `dir` (not below it), those last
// changed at least `min_age` ago; a younger one may belong to a write under way. How many went.
size_t remove_stale_temporaries(const std::filesystem::path& dir,
                                std::chrono::seconds min_age = std::chrono::seconds(0));

// Appends `content` to the file (created with mode 0600 when missing) and fsyncs it.
Status append_synced(const std::filesystem::path& path, std::string_view content);

// The steps of append_synced, for callers that report each failure in their own words.
// The file is created with `mode` less the umask when missing.
Result<UniqueFd> open_for_append(const std::filesystem::path& path, mode_t mode = 0600);
Status write_all(int fd, std::string_view content);

// fsyncs a directory so a rename or a new entry in it is durable.
Status sync_directory(const std::filesystem::path& dir);

// Bytes an unprivileged writer may still put on the file system holding `path`; nothing when
// its statistics cannot be read.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// Creates the directory and any missing parents, each 0700 (the owner's alone, whatever the
// umask), fsyncing the parent of each one it made so the new directories survive a power loss.
Status create_directories_durably(const std::filesystem::path& dir);

}  // namespace voruduv_studio::utils::files
