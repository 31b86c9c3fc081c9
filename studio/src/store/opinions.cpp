/*
 * Holds the opinions table and settles which of two versions of a cell survives. A peer's list
 * goes through merge_incoming: refusal screens each cell, its edit time is restated by the local
 * clock, supersedes compares it with the row read by get, and put stores a winner before its
 * overlay file is written. Local edits go straight to put with the current time and no comparison.
 * Outgoing cells pass the same refusal check in get_shareable.
 */
#include "store/opinions.h"

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/files.h"
#include "utils/log.h"
#include "utils/text.h"
#include "utils/time.h"

namespace voruduv_studio::store::opinions {
namespace {

// read_row takes these columns by position, so the two must change together.
constexpr std::string_view kSelect =
    "SELECT key, content, edited_at, origin_device FROM opinions";

// Gives both the keys from_json looks up and the order of its array form; field must list the
// members in the same order.
constexpr std::array<std::string_view, 4> kFields = {"key", "content", "edited_at",
                                                     "origin_device"};

OpinionCell read_row(const db::Statement& stmt) {
  return OpinionCell{stmt.text(0), stmt.text(1), stmt.text(2), stmt.text(3)};
}

// Does not test the index: both loops in from_json stop at kFields.size(). The pointer reaches
// into the caller's cell and is valid only while that cell lives.
std::string* field(OpinionCell& cell, size_t index) {
  std::array<std::string*, 4> members = {&cell.key, &cell.content, &cell.edited_at,
                                         &cell.origin_device};
  return members[index];
}

// The caller must have passed the name through is_mirrorable_overlay_name, since it enters the
// path as it stands: "tagging" gives overlays/tagging.md under the data root.
Status mirror_overlay(const std::filesystem::path& data_root, std::string_view name,
                      std::string_view content) {
  const auto dir = data_root / "overlays";
  if (auto made = utils::files::create_directories_durably(dir); !made)
    return wrap(std::move(made), "creating " + dir.string());
  const auto path = dir / (std::string(name) + ".md");
  if (auto written = utils::files::write_atomically(path, content); !written) {
    return wrap(std::move(written), "writing " + path.string());
  }
  return {};
}

}  // namespace

std::string overlay_key(std::string_view name) {
  return std::string(kOverlayPrefix) + std::string(name);
}

bool is_mirrorable_overlay_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 puts the NUL byte in the searched set; without it the view would end
  // after the backslash.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool supersedes(const OpinionCell& incoming, const OpinionCell& stored) {
  // Times are compared as instants where both parse (the text of "…:00Z" and "…:00.5+00:00"
  // orders by its punctuation), else as bytes, a proper prefix being the smaller.
  auto in_time = utils::time::parse_rfc3339(incoming.edited_at);
  auto st_time = utils::time::parse_rfc3339(stored.edited_at);
  if (in_time && st_time) {
    // Two spellings of one instant, such as a Z and a +00:00 suffix, are equal here and fall
    // through to the device ids.
    if (in_time->utc != st_time->utc) return in_time->utc > st_time->utc;
  } else if (incoming.edited_at != stored.edited_at) {
    return std::string_view(incoming.edited_at) > std::string_view(stored.edited_at);
  }
  // Strictly greater: when time and device both match, the stored cell stays even if the contents
  // differ.
  return std::string_view(incoming.origin_device) > std::string_view(stored.origin_device);
}

Result<std::optional<OpinionCell>> get(db::Connection& connection, std::string_view key) {
  auto stmt = connection.prepare(std::string(kSelect) + " WHERE key = ? LIMIT 1");
  if (!stmt) return wrap(std::move(stmt), "reading opinion");
  stmt->bind_all(key);
  auto row = stmt->step();
  if (!row) return wrap(std::move(row), "reading opinion");
  // An absent key is a success holding an empty optional, which keeps it distinct from a failed
  // read.
  if (!*row) return std::optional<OpinionCell>{};
  return std::optional<OpinionCell>{read_row(*stmt)};
}

Status put(db::Connection& connection, const OpinionCell& cell) {
  auto stored = connection.execute(
      "INSERT INTO opinions (key, content, edited_at, origin_device) VALUES (?, ?, ?, ?)\n"
      "         ON CONFLICT(key) DO UPDATE SET\n"
      "           content = excluded.content,\n"
      "           edited_at = excluded.edited_at,\n"
      "           origin_device = excluded.origin_device",
      cell.key, cell.content, cell.edited_at, cell.origin_device);
  if (!stored) return wrap(std::move(stored), "storing opinion");
  return {};
}

Result<std::vector<OpinionCell>> get_all(db::Connection& connection) {
  auto stmt = connection.prepare(kSelect);
  if (!stmt) return wrap(std::move(stmt), "reading opinions");
  std::vector<OpinionCell> cells;
  for (;;) {
    auto row = stmt->step();
    if (!row) return wrap(std::move(row), "reading opinions");
    if (!*row) break;
    cells.push_back(read_row(*stmt));
  }
  return cells;
}

Status record_local_edit(db::Connection& connection, std::string_view key,
                         std::string_view content, std::string_view device) {
  return put(connection, OpinionCell{std::string(key), std::string(content),
                                     utils::time::now_iso8601(), std::string(device)});
}

std::optional<std::string> refusal(const OpinionCell& cell, const utils::time::PeerClock& clock) {
  bool known = false;
  // The prefix alone is not enough: only overlay:tagging and overlay:action-items pass.
  for (auto name : kOverlayNames) known = known || cell.key == overlay_key(name);
  if (!known) return "unknown key";
  // The cap counts bytes, not characters, and is inclusive: 8192 pass, 8193 are refused.
  if (cell.content.size() > kOverlayByteCap) {
    return fmt::format("content over the {} byte cap", kOverlayByteCap);
  }
  auto at = utils::time::parse_rfc3339(cell.edited_at);
  if (!at) return "edited_at is not an RFC 3339 time";
  const auto latest = utils::time::shifted(utils::time::now(), kEditTimeSlack);
  // With 60 s of slack and a local time of 12:00:00, an edit placed at 12:01:00 passes and one at
  // 12:01:01 is refused.
  if (clock.to_local(at->utc) > latest) return "edited_at lies in the future";
  return std::nullopt;
}

Result<std::vector<std::string>> merge_incoming(db::Connection& connection,
                                                const std::filesystem::path& data_root,
                                                std::span<const OpinionCell> incoming,
                                                const utils::time::PeerClock& clock,
                                                std::string_view peer) {
  std::vector<std::string> changed;
  size_t refused = 0;
  std::string first_refusal;
  for (const auto& offered : incoming) {
    if (auto why = refusal(offered, clock)) {
      // Only the first refused cell is described and the others are counted, so a long list still
      // gives one log line.
      if (refused++ == 0) {
        // A key is the peer's text: only its start is logged.
        first_refusal = fmt::format("{} ({})", utils::text::utf8_prefix(offered.key, 64), *why);
      }
      continue;
    }
    // The peer's edit time in this studio's terms, so a clock that runs fast wins no edit.
    OpinionCell cell = offered;
    // The dereference relies on refusal having parsed this same text. The minimum trims what the
    // slack let through: an edit that converts to 12:00:40 while it is 12:00:00 here is stored as
    // 12:00:00, so it cannot outrank a local edit made a second later.
    cell.edited_at = utils::time::format_rfc3339(std::min(
        clock.to_local(utils::time::parse_rfc3339(offered.edited_at)->utc), utils::time::now()));
    auto stored = get(connection, cell.key);
    if (!stored) return wrap(std::move(stored), "merging opinion " + cell.key);
    if (*stored && !supersedes(cell, **stored)) continue;
    if (auto put_done = put(connection, cell); !put_done) {
      return wrap(std::move(put_done), "merging opinion " + cell.key);
    }
    const std::string_view key = cell.key;
    if (key.starts_with(kOverlayPrefix)) {
      const auto name = key.substr(kOverlayPrefix.size());
      // Both names in kOverlayNames are plain, so a cell that gets this far is mirrored; the test
      // matters if a name with a separator is ever added there.
      if (is_mirrorable_overlay_name(name)) {
        if (auto mirrored = mirror_overlay(data_root, name, cell.content); !mirrored) {
          return wrap(std::move(mirrored), "mirroring opinion " + cell.key);
        }
      }
    }
    changed.push_back(cell.key);
  }
  if (refused > 0) {
    spdlog::warn("opinions: refused fleet opinions from peer {} {} {}", utils::log::kv("peer", peer),
                 utils::log::kv("refused", refused), utils::log::kv("first", first_refusal));
  }
  return changed;
}

Result<std::vector<OpinionCell>> get_shareable(db::Connection& connection) {
  auto cells = get_all(connection);
  if (!cells) return cells;
  // Filters the copy in memory and leaves the rows alone. No peer is involved yet, so refusal gets
  // a default clock.
  std::erase_if(*cells, [](const OpinionCell& cell) { return refusal(cell, {}).has_value(); });
  return cells;
}

utils::json::Json to_json(const OpinionCell& cell) {
  utils::json::Json out = utils::json::Json::object();
  out["key"] = cell.key;
  out["content"] = cell.content;
  out["edited_at"] = cell.edited_at;
  out["origin_device"] = cell.origin_device;
  return out;
}

Result<OpinionCell> from_json(const utils::json::Json& value) {
  OpinionCell cell;
  if (value.is_object()) {
    for (size_t i = 0; i < kFields.size(); ++i) {
      auto it = value.find(kFields[i]);
      if (it == value.end()) {
        return fail(ErrorKind::kInvalid, "missing field `" + std::string(kFields[i]) + "`");
      }
      if (!it->is_string()) {
        return fail(ErrorKind::kInvalid, "invalid type for " + std::string(kFields[i]) + ": " +
                                             it->type_name() + ", expected a string");
      }
      *field(cell, i) = it->get<std::string>();
    }
    return cell;
  }
  if (value.is_array()) {
    // The array carries no names, so its length must match exactly: three or five values fail
    // before an element is read.
    if (value.size() != kFields.size()) {
      return fail(ErrorKind::kInvalid, "invalid length " + std::to_string(value.size()) +
                                           ", expected struct OpinionCell with 4 elements");
    }
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (!value[i].is_string()) {
        return fail(ErrorKind::kInvalid, "invalid type for " + std::string(kFields[i]) + ": " +
                                             value[i].type_name() + ", expected a string");
      }
      *field(cell, i) = value[i].get<std::string>();
    }
    return cell;
  }
  return fail(ErrorKind::kInvalid, std::string("invalid type: ") + value.type_name() +
                                       ", expected struct OpinionCell");
}

}  // namespace voruduv_studio::store::opinions
