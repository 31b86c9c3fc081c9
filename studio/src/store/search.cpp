#include "store/search.h"

#include <algorithm>

namespace voruduv_studio::store::search {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Result<std::vector<std::string>> run_match(Connection& db, std::string_view query,
                                           int64_t limit) {
  auto stmt = db.prepare(
      "SELECT entry_id FROM entries_fts WHERE entries_fts MATCH ? ORDER BY rank LIMIT ?");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, query).bind(2, limit);
  return stmt->first_column_texts();
}

// The engine's texts for a query it cannot parse; "well-known" reads as a filter on a column
// named "known".
bool is_syntax_error(const Error& error) {
  const std::string& text = error.root();
  return text.starts_with("fts5: syntax error") || text == "unterminated string" ||
         text.starts_with("no such column: ");
}

}  // namespace

Status reindex_entry(Connection& db, std::string_view entry_id, std::optional<std::string_view> t1,
                     std::optional<std::string_view> t2, std::optional<std::string_view> t3) {
  std::string body;
  bool first = true;
  for (const auto& text : {t3, t2, t1}) {
    if (!text) continue;
    if (!first) body += "\n\n";
    body += *text;
    first = false;
  }
  auto deleted = db.execute("DELETE FROM entries_fts WHERE entry_id = ?", entry_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  auto inserted = db.execute("INSERT INTO entries_fts (entry_id, body) VALUES (?, ?)", entry_id,
                             body);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return {};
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
      if (query[i] == '"') out += '"';
      out += query[i++];
    }
    out += '"';
  }
  return out;
}

Result<std::vector<std::string>> search_entries(Connection& db, std::string_view query,
                                                int64_t limit) {
  if (std::all_of(query.begin(), query.end(), is_blank)) return std::vector<std::string>{};
  auto found = run_match(db, query, limit);
  if (found || !is_syntax_error(found.error())) return found;
  return run_match(db, quote_terms(query), limit);
}

Status delete_entry_fts(Connection& db, std::string_view entry_id) {
  auto deleted = db.execute("DELETE FROM entries_fts WHERE entry_id = ?", entry_id);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace voruduv_studio::store::search
