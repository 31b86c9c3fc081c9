#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "utils/error.h"

// The full-text index of entry texts, `entries_fts`: one row per indexed entry, rewritten from
// the tier texts, searched by relevance.
namespace voruduv_studio::store::search {

using db::Connection;

// Replaces the entry's row with the present texts in the order T3, T2, T1, joined by a blank
// line. A row is written even when no text is present.
Status reindex_entry(Connection& db, std::string_view entry_id, std::optional<std::string_view> t1,
                     std::optional<std::string_view> t2, std::optional<std::string_view> t3);

// Rewrites the entry's row from the tier bodies in its directory as the owner sees them: a
// tier's hand-corrected body when the entry is pinned to it, else the machine file.
Status reindex_from_files(Connection& db, std::string_view entry_id,
                          const std::filesystem::path& entry_dir,
                          const std::optional<std::string>& body_tier_pin);

// Entry ids, best match first. The query is a full-text query expression; an empty or blank one
// matches nothing, and one the engine refuses as a syntax error ("don't", "well-known") is tried
// once more with every term quoted as a literal phrase; one refused even then matches nothing.
// A negative limit means no limit; `offset` skips that many of the best matches (paging).
Result<std::vector<std::string>> search_entries(Connection& db, std::string_view query,
                                                int64_t limit, int64_t offset = 0);

// For each of the given entries that the query matches, the words of its indexed text that the
// index matched (lowercased, each once, in text order): the stems' own forms ("run" for "running"),
// so a page marks what the search found. The query is read as `search_entries` reads it.
Result<std::map<std::string, std::vector<std::string>>> matched_words(
    Connection& db, std::string_view query, std::span<const std::string> ids);

// Removes the entry's row; an entry without one is no error.
Status delete_entry_fts(Connection& db, std::string_view entry_id);

// Every blank-separated term of the query as a double-quoted phrase, inner quotes doubled.
std::string quote_terms(std::string_view query);

}  // namespace voruduv_studio::store::search
