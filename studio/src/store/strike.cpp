/*
 * Deletes an entry's content in two halves, database rows first and files second, so a database
 * failure stops the strike before a file is touched. The halves can also be called separately. The
 * file half reports only an id or stardate that does not parse; trouble with the files themselves
 * never reaches the caller.
 */
#include "store/strike.h"

#include <system_error>

#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "store/entries/tags.h"
#include "store/entries/update.h"
#include "store/search.h"

namespace voruduv_studio::store::strike {
namespace {

namespace fs = std::filesystem;

void empty_entry_dir(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    spdlog::warn("strike: reading entry dir {}: {}", dir.string(), ec.message());
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path child = it->path();
    // The ledger is kept by this exact name; a child with another name is content.
    if (child.filename() == "ledger.jsonl") continue;
    std::error_code status_ec;
    // symlink_status, so a link to a directory elsewhere goes as a link and its target stays.
    const fs::file_status status = fs::symlink_status(child, status_ec);
    if (status_ec) continue;
    // Each child has its own error codes, so one that cannot be removed does not stop the rest.
    std::error_code remove_ec;
    if (fs::is_directory(status)) {
      fs::remove_all(child, remove_ec);
    } else {
      fs::remove(child, remove_ec);
    }
    if (remove_ec) {
      spdlog::warn("strike: removing content {}: {}", child.string(), remove_ec.message());
    }
  }
}

}  // namespace

Status forget_content_rows(db::Connection& db, std::string_view id) {
  // The tombstone is written first, and each step runs only if the one before it succeeded.
  // Without a surrounding transaction, a later failure therefore leaves the entry already recorded
  // as struck.
  if (auto recorded = entries::record_struck(db, id); !recorded) return recorded;
  if (auto deleted = search::delete_entry_fts(db, id); !deleted) return deleted;
  if (auto star = entries::set_star(db, id, std::nullopt); !star) return star;
  if (auto watch = entries::set_watch_state(db, id, std::nullopt); !watch) return watch;
  // Its tags go too, or the entry would still count under them.
  return entries::replace_entry_tags(db, id, {});
}

Status destroy_content_keep_scar(db::Connection& db, const fs::path& data_root, std::string_view id,
                                 std::string_view stardate) {
  if (auto forgotten = forget_content_rows(db, id); !forgotten) return forgotten;
  return remove_content_files(data_root, id, stardate);
}

Status remove_content_files(const fs::path& data_root, std::string_view id,
                            std::string_view stardate) {
  // Parsing comes before paths are built, so text that is not an id or stardate never becomes a
  // path to delete.
  auto key = fsroot::EntryKey::parse(id, stardate);
  if (!key) return std::unexpected(std::move(key.error()));

  const fs::path dir = fsroot::entry_dir(*key, data_root);
  std::error_code ec;
  // A missing directory fails the check below and is passed over, which lets a repeated strike go
  // on to the markdown.
  const fs::file_status status = fs::symlink_status(dir, ec);
  // A directory replaced by a link is not followed: the link's target is not this entry's.
  if (!ec && fs::is_directory(status)) empty_entry_dir(dir);

  const fs::path markdown = fsroot::entry_markdown_path(key->id, key->time, data_root);
  std::error_code md_ec;
  fs::remove(markdown, md_ec);
  // A markdown file that is already gone counts as removed and is not logged.
  if (md_ec && md_ec != std::errc::no_such_file_or_directory) {
    spdlog::warn("strike: removing markdown {}: {}", markdown.string(), md_ec.message());
  }
  return {};
}

}  // namespace voruduv_studio::store::strike
