#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/time.h"

// Fleet-wide configuration cells that converge between studios by latest edit (the editing
// device's id breaks ties). The cells in use are the owner's overlays, mirrored into
// overlays/<name>.md when a peer's cell wins. Each call runs on the one connection its caller
// checked out, without a transaction; cells merged before a failure stay merged.
namespace voruduv_studio::store::opinions {

inline constexpr std::string_view kOverlayPrefix = "overlay:";
// The overlays a cell may carry, and the most text one may hold.
inline constexpr std::string_view kOverlayNames[] = {"tagging", "action-items"};
inline constexpr size_t kOverlayByteCap = 8192;
// How far past now a peer's edit time may lie, once in this studio's terms, before it is refused:
// room for the error of a measured clock, no more.
inline constexpr std::chrono::seconds kEditTimeSlack{60};

struct OpinionCell {
  std::string key;
  std::string content;
  std::string edited_at;  // RFC 3339, UTC
  std::string origin_device;
  friend bool operator==(const OpinionCell&, const OpinionCell&) = default;
};

// "overlay:" followed by the overlay's name.
std::string overlay_key(std::string_view name);

// True when the name is one plain file-name component, so it may become overlays/<name>.md.
bool is_mirrorable_overlay_name(std::string_view name);

// True when `incoming` replaces `stored`: a greater edited_at, or an equal one and a greater
// origin_device (both compared as bytes). An equal cell does not.
bool supersedes(const OpinionCell& incoming, const OpinionCell& stored);

// The stored cell of the key, or none.
Result<std::optional<OpinionCell>> get(db::Connection& connection, std::string_view key);

// Inserts the cell or replaces the values of its key.
Status put(db::Connection& connection, const OpinionCell& cell);

// Every stored cell, in no particular order.
Result<std::vector<OpinionCell>> get_all(db::Connection& connection);

// Stores the key's content as edited now by `device`, whatever the key held before. Mirrors
// nothing: the caller has already written the overlay file.
Status record_local_edit(db::Connection& connection, std::string_view key,
                         std::string_view content, std::string_view device);

// Why a peer's cell is refused before it is compared, or none: a key that names no overlay of
// this studio, content over the overlay cap, an edit time that does not parse or that lies past
// now (plus the slack) once taken in this studio's terms through `clock`.
std::optional<std::string> refusal(const OpinionCell& cell, const utils::time::PeerClock& clock);

// Stores each incoming cell that supersedes the stored one (or finds none), and mirrors a
// winning overlay cell with a plain name into its overlay file, written atomically. A peer's
// edit time is taken in this studio's terms through `clock`, never later than now, and stored
// so; refused cells are skipped with one warning naming `peer`. Returns the keys that changed,
// in list order. A failed mirror fails the call after its row was stored.
Result<std::vector<std::string>> merge_incoming(db::Connection& connection,
                                                const std::filesystem::path& data_root,
                                                std::span<const OpinionCell> incoming,
                                                const utils::time::PeerClock& clock = {},
                                                std::string_view peer = {});

// The stored cells this studio hands on: those a peer would take (a cell stored by an earlier
// build that would be refused stays here, but travels no further).
Result<std::vector<OpinionCell>> get_shareable(db::Connection& connection);

// {"key", "content", "edited_at", "origin_device"}, in that order.
utils::json::Json to_json(const OpinionCell& cell);

// Reads the object form (all four keys required, unknown keys ignored) or the array of the four
// values in the same order. Parse the text with Duplicates::kRefuse so a repeated key is refused.
Result<OpinionCell> from_json(const utils::json::Json& value);

}  // namespace voruduv_studio::store::opinions
