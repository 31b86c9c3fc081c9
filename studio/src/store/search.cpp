/*
 * Keeps the full-text rows of entries and answers queries against them. Writing goes from tier
 * files to one joined body per entry, deleting the old row before inserting the new one. Reading
 * tries the query as a full-text expression first and, only if the engine refuses its syntax, once
 * more with its terms quoted; searching and word marking share that path, so both read a query the
 * same way. No transaction is opened here, so the delete and insert become one step only inside a
 * transaction the caller holds.
 */
#include "store/search.h"

#include <algorithm>
#include <array>

#include "fsroot.h"
#include "utils/json.h"

namespace voruduv_studio::store::search {
namespace {

// Tests ASCII blanks by value, so the result does not depend on the locale and bytes of multi-byte
// UTF-8 text never count as blank.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Result<std::vector<std::string>> run_match(Connection& db, std::string_view query,
                                           int64_t limit, int64_t offset) {
  // Ties in rank fall back to the row order, so consecutive pages neither repeat nor skip.
  auto stmt = db.prepare(
      "SELECT entry_id FROM entries_fts WHERE entries_fts MATCH ? ORDER BY rank, rowid "
      "LIMIT ? OFFSET ?");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, query).bind(2, limit).bind(3, offset);
  return stmt->first_column_texts();
}

// The engine's texts for a query it refuses: "well-known" reads as a filter on a column named
// "known", a leading "*" as a special query, deep nesting overflows the parser.
bool is_refused_query(const Error& error) {
  // The refusal is recognised by its message text, so these prefixes must follow the engine's
  // wording. An error that matches none of them, such as a failed read, reaches the caller instead
  // of passing for an empty result.
  const std::string& text = error.root();
  return text.starts_with("fts5: ") || text == "unterminated string" ||
         text.starts_with("no such column: ") || text.starts_with("unknown special query");
}

}  // namespace

Status reindex_entry(Connection& db, std::string_view entry_id, std::optional<std::string_view> t1,
                     std::optional<std::string_view> t2, std::optional<std::string_view> t3) {
  std::string body;
  bool first = true;
  // The separator depends on `first`, not on the body being empty. With T1 "a" and T3 "c" the body
  // is "c\n\na"; a present but empty T3 before T2 "b" gives "\n\nb".
  for (const auto& text : {t3, t2, t1}) {
    if (!text) continue;
    if (!first) body += "\n\n";
    body += *text;
    first = false;
  }
  // The delete is what keeps one row per entry: a full-text table has no unique key that would
  // make the insert replace the old row.
  auto deleted = db.execute("DELETE FROM entries_fts WHERE entry_id = ?", entry_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  auto inserted = db.execute("INSERT INTO entries_fts (entry_id, body) VALUES (?, ?)", entry_id,
                             body);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
}

Status reindex_from_files(Connection& db, std::string_view entry_id,
                          const std::filesystem::path& entry_dir,
                          const std::optional<std::string>& body_tier_pin) {
  std::array<std::optional<std::string>, 3> bodies;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The slots are passed on as t1, t2 and t3, so `kTextTiers` has to list the tiers in that
    // order.
    bodies[i] = fsroot::read_tier_body(entry_dir, fsroot::kTextTiers[i], body_tier_pin);
  }
  return reindex_entry(db, entry_id, bodies[0], bodies[1], bodies[2]);
}

std::string quote_terms(std::string_view query) {
  std::string out;
  size_t i = 0;
  while (i < query.size()) {
    while (i < query.size() && is_blank(query[i])) ++i;
    if (i == query.size()) break;
    if (!out.empty()) out += ' ';
    out += '"';
    while (i < query.size() && !is_blank(query[i])) {
      // A term is closed by a lone quote, so its own quotes are doubled to stay literal: say "hi"
      // becomes "say" """hi""".
      if (query[i] == '"') out += '"';
      out += query[i++];
    }
    out += '"';
  }
  return out;
}

Result<std::vector<std::string>> search_entries(Connection& db, std::string_view query,
                                                int64_t limit, int64_t offset) {
  if (std::all_of(query.begin(), query.end(), is_blank)) return std::vector<std::string>{};
  auto found = run_match(db, query, limit, offset);
  if (found || !is_refused_query(found.error())) return found;
  // The retry keeps the same limit and offset, so paging works on the quoted form too.
  found = run_match(db, quote_terms(query), limit, offset);
  // A query that no quoting makes acceptable matches nothing.
  if (!found && is_refused_query(found.error())) return std::vector<std::string>{};
  return found;
}

namespace {

// The index marks each matched token between these two bytes, which no indexed text holds.
constexpr char kOpen = '\x01';
// Both markers must equal the char(1) and char(2) passed to highlight() below, or no word is
// found.
constexpr char kClose = '\x02';

Result<std::map<std::string, std::vector<std::string>>> run_highlight(
    Connection& db, std::string_view query, const std::string& ids_json) {
  auto stmt = db.prepare(
      "SELECT entry_id, highlight(entries_fts, 1, char(1), char(2)) FROM entries_fts "
      "WHERE entries_fts MATCH ? AND entry_id IN (SELECT value FROM json_each(?))");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // The ids travel as one JSON array in one parameter, so the statement text is the same for two
  // ids or two hundred.
  stmt->bind(1, query).bind(2, ids_json);
  std::map<std::string, std::vector<std::string>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    // Looking up the key creates it, so a matching entry is in the result even if its word list
    // stays empty.
    std::vector<std::string>& words = out[stmt->text(0)];
    const std::string text = stmt->text(1);
    for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
      const size_t end = text.find(kClose, at);
      if (end == std::string::npos) break;
      // For "\x01Running\x02" at the start of the text, `at` is 0 and `end` is 8, so seven
      // characters from position 1 are taken.
      std::string word = text.substr(at + 1, end - at - 1);
      for (char& c : word) {
        // Only ASCII letters are lowered; "É" and "é" stay two different words.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) {
        words.push_back(std::move(word));
      }
    }
  }
}

}  // namespace

Result<std::map<std::string, std::vector<std::string>>> matched_words(
    Connection& db, std::string_view query, std::span<const std::string> ids) {
  std::map<std::string, std::vector<std::string>> none;
  if (ids.empty() || std::all_of(query.begin(), query.end(), is_blank)) return none;
  utils::json::Json array = utils::json::Json::array();
  for (const auto& id : ids) array.push_back(id);
  const std::string ids_json = utils::json::dump(array);
  auto found = run_highlight(db, query, ids_json);
  if (found || !is_refused_query(found.error())) return found;
  found = run_highlight(db, quote_terms(query), ids_json);
  if (!found && is_refused_query(found.error())) return none;
  return found;
}

Status delete_entry_fts(Connection& db, std::string_view entry_id) {
  auto deleted = db.execute("DELETE FROM entries_fts WHERE entry_id = ?", entry_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace voruduv_studio::store::search
