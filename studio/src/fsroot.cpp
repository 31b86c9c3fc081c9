/*
 * Maps entries to their places under the data root and does the file work there. The day directory
 * comes from the entry's UTC date, and the entry directory and its markdown file both hang from
 * it, so a changed time points to a different place. Writers create the directories they need,
 * then hand the content to an atomic write. A staged file is moved by rename, with a copy as the
 * fallback between filesystems. Failures come back as errors wrapped with the path concerned.
 */
#include "fsroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <vector>

#include "fsroot_internal.h"
#include "utils/files.h"

namespace voruduv_studio::fsroot {
namespace {

// On POSIX the std::filesystem calls used here report errno values, so their codes can share
// errno_text with the direct system calls.
Error os_error(const std::error_code& code) { return Error(ErrorKind::kIo, errno_text(code.value())); }

// A directory the entry's files go into must itself survive a power loss.
Status create_dirs(const fs::path& dir) { return utils::files::create_directories_durably(dir); }

}  // namespace

fs::path day_dir(utils::time::Instant time, const fs::path& data_root) {
  // utc_date gives "YYYY-MM-DD" with the year zero-padded; the tree names it without padding.
  std::string date = utils::time::utc_date(time);
  // The parts are counted from the end, so the year may have any length. "0987-03-07" has 10
  // characters: the first 4 are the year, 2 from position 5 the month and 2 from position 8 the
  // day, which gives entries/987/03/07. Month and day keep their zero.
  std::string_view text = date;
  std::string_view year_text = text.substr(0, text.size() - 6);
  int year = 0;
  std::from_chars(year_text.data(), year_text.data() + year_text.size(), year);
  return data_root / "entries" / fmt::format("{}", year) / text.substr(text.size() - 5, 2) /
         text.substr(text.size() - 2, 2);
}

std::string_view file_name(TierFile file) {
  switch (file) {
    case TierFile::kT1Text: return "t1.txt";
    case TierFile::kT1Timestamps: return "t1.timestamps.json";
    case TierFile::kT1Speakers: return "t1.speakers.json";
    case TierFile::kT2: return "t2.md";
    case TierFile::kT3: return "t3.md";
    case TierFile::kT4: return "t4.json";
    case TierFile::kActionItems: return "pass.action_items.json";
    case TierFile::kT1Pellan: return "t1-pellan.md";
    case TierFile::kT2Pellan: return "t2-pellan.md";
    case TierFile::kT3Pellan: return "t3-pellan.md";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator lacks a case.
  return "";
}

const TextTier* text_tier(std::string_view key) {
  // The result points into the constexpr table, so it stays valid for the whole run and must not
  // be freed.
  for (const TextTier& tier : kTextTiers) {
    if (tier.key == key) return &tier;
  }
  return nullptr;
}

std::optional<std::string> read_tier_body(const fs::path& entry_dir, const TextTier& tier,
                                          const std::optional<std::string>& body_tier_pin) {
  // An absent pin equals no tier's pin, and another tier's pin does not match either: with
  // "t2_pellan" the T1 body still comes from t1.txt. A matching pin whose file cannot be read
  // falls through to the machine file.
  if (body_tier_pin == tier.pin) {
    if (auto hand = utils::files::read_utf8(entry_dir / file_name(tier.hand))) return hand;
  }
  return utils::files::read_utf8(entry_dir / file_name(tier.file));
}

// The id is checked first, so its error is the one returned when both texts are malformed. The
// stardate's offset is folded into UTC: 2024-03-07T23:30:00-05:00 belongs to the directory of
// 2024-03-08.
Result<EntryKey> EntryKey::parse(std::string_view id, std::string_view stardate) {
  auto uuid = utils::Uuid::parse(id);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  auto time = utils::time::parse_rfc3339(stardate);
  if (!time) return std::unexpected(std::move(time.error()));
  return EntryKey{*uuid, time->utc};
}

fs::path entry_dir(const utils::Uuid& id, utils::time::Instant time, const fs::path& data_root) {
  return day_dir(time, data_root) / id.to_string();
}

Result<fs::path> create_entry_dir(const EntryKey& key, const fs::path& data_root) {
  fs::path dir = entry_dir(key, data_root);
  if (auto made = create_dirs(dir); !made) {
    return wrap(std::move(made), fmt::format("creating entry dir {}", dir.string()));
  }
  return dir;
}

fs::path entry_markdown_path(const utils::Uuid& id, utils::time::Instant time,
                             const fs::path& data_root) {
  return day_dir(time, data_root) / (id.to_string() + ".md");
}

Result<fs::path> audio_file(std::string_view audio_path, const fs::path& data_root) {
  // "remote" is a marker, not a file name. It gets kNotFound, so callers can tell absent audio
  // from a refused path, which gets kInvalid.
  if (audio_path.empty() || audio_path == "remote") {
    return fail(ErrorKind::kNotFound, "no local audio file");
  }
  fs::path stored(audio_path);
  // Compares whole components and covers absolute paths as well: "a/../b" is refused even though
  // it would stay inside, while "a..b" is an ordinary name.
  for (const fs::path& part : stored) {
    if (part == "..") return fail(ErrorKind::kInvalid, "audio path leaves the data root");
  }
  if (!stored.is_absolute()) return data_root / stored;
  // An absolute path is taken only inside the data root: a row edited by hand must not make
  // the routes serve or remove any other file.
  const fs::path root = data_root.lexically_normal();
  // Works on the text alone, so the file need not exist. With root /data, /data/entries/a.wav
  // gives entries/a.wav and passes, /other/a.wav gives ../other/a.wav and fails, and /data itself
  // gives "." and fails.
  const fs::path relative = stored.lexically_normal().lexically_relative(root);
  // A relative data root admits no absolute audio path, since the two cannot be compared without
  // the working directory.
  if (root.is_absolute() && !relative.empty() && *relative.begin() != ".." && relative != ".") {
    return stored;
  }
  return fail(ErrorKind::kInvalid, "audio path leaves the data root");
}

Result<fs::path> stage_entry(const fs::path& data_root, const utils::Uuid& client_uuid) {
  fs::path dir = data_root / "staging" / client_uuid.to_string();
  if (auto made = create_dirs(dir); !made) {
    return wrap(std::move(made), fmt::format("creating staging dir {}", dir.string()));
  }
  return dir;
}

Result<fs::path> write_tier_file(const utils::Uuid& id, utils::time::Instant time,
                                 const fs::path& data_root, TierFile file,
                                 std::string_view content) {
  auto dir = create_entry_dir(EntryKey{id, time}, data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  fs::path path = *dir / file_name(file);
  if (auto written = utils::files::write_atomically(path, content); !written) {
    return wrap(std::move(written), fmt::format("writing tier file {}", path.string()));
  }
  return path;
}

Result<fs::path> promote_to_entries(const fs::path& staged, const utils::Uuid& id,
                                    utils::time::Instant time, const fs::path& data_root) {
  // The real rename goes in here; the internal variant takes it as a parameter so that the
  // cross-device branch can be reached without a second filesystem.
  return internal::promote_to_entries_with(&::rename, staged, id, time, data_root);
}

Result<fs::path> internal::promote_to_entries_with(RenameFn rename_fn, const fs::path& staged,
                                                   const utils::Uuid& id,
                                                   utils::time::Instant time,
                                                   const fs::path& data_root) {
  // The target directory must exist before the rename, which does not create parents.
  auto dir = create_entry_dir(EntryKey{id, time}, data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // A path ending in "/" has an empty filename. That, "." or ".." would make the destination a
  // directory instead of a file inside the entry directory.
  fs::path name = staged.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(ErrorKind::kInvalid, "staging path has no filename");
  }
  fs::path destination = *dir / name;
  if (rename_fn(staged.c_str(), destination.c_str()) == 0) return destination;
  // Saved at once, because later library calls may overwrite errno.
  int rename_errno = errno;
  // Only EXDEV, a move between filesystems, is worth a copy. Any other failure is returned without
  // a copy being tried.
  if (rename_errno != EXDEV) {
    return wrap(Error(ErrorKind::kIo, errno_text(rename_errno)),
                fmt::format("rename {} → {}", staged.string(), destination.string()));
  }
  std::error_code code;
  // Overwriting matches rename, which also replaces an existing destination file.
  fs::copy_file(staged, destination, fs::copy_options::overwrite_existing, code);
  if (code) {
    return wrap(os_error(code),
                fmt::format("cross-device copy {} → {}", staged.string(), destination.string()));
  }
  // If the flush fails, the source has not been removed yet, so the promotion can be tried again
  // over the copy.
  if (auto synced = fsync_path(destination); !synced) return std::unexpected(synced.error());
  fs::remove(staged, code);
  // An error here comes after the copy is complete and flushed: the caller sees a failure although
  // the destination file is already in place.
  if (code) {
    return wrap(os_error(code),
                fmt::format("removing source after cross-device copy: {}", staged.string()));
  }
  return destination;
}

Result<std::string> read_entry_markdown(const utils::Uuid& id, utils::time::Instant time,
                                        const fs::path& data_root) {
  fs::path path = entry_markdown_path(id, time, data_root);
  auto text = utils::files::read_file(path);
  if (!text) return wrap(std::move(text), fmt::format("reading entry markdown {}", path.string()));
  // The bytes are read first and checked afterwards, so bad text is reported as kInvalid, apart
  // from a failure to read.
  if (!utils::files::is_valid_utf8(*text)) {
    return wrap(Error(ErrorKind::kInvalid, "stream did not contain valid UTF-8"),
                fmt::format("reading entry markdown {}", path.string()));
  }
  return text;
}

Result<fs::path> write_entry_markdown(const utils::Uuid& id, utils::time::Instant time,
                                      const fs::path& data_root, std::string_view content) {
  // The markdown file lies beside the entry directory, so only the day directory is needed and no
  // entry directory is created.
  fs::path dir = day_dir(time, data_root);
  if (auto made = create_dirs(dir); !made) {
    return wrap(std::move(made), fmt::format("creating entry markdown dir {}", dir.string()));
  }
  fs::path path = entry_markdown_path(id, time, data_root);
  if (auto written = utils::files::write_atomically(path, content); !written) {
    return wrap(std::move(written), fmt::format("writing entry markdown {}", path.string()));
  }
  return path;
}

Status fsync_path(const fs::path& path) {
  // A read-only descriptor is enough for fsync. UniqueFd owns it across the early returns below.
  utils::files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return wrap(Error(ErrorKind::kIo, errno_text(errno)),
                fmt::format("opening for fsync: {}", path.string()));
  }
  if (::fsync(fd.get()) != 0) {
    return wrap(Error(ErrorKind::kIo, errno_text(errno)), fmt::format("fsync: {}", path.string()));
  }
  return {};
}

}  // namespace voruduv_studio::fsroot
