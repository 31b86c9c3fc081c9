/*
 * Takes the owner's corrected text for one tier of an entry and makes it the text that is pinned
 * and searched. patch_hand checks the tier and the text and fills a HandCorrection; lay_hand
 * writes the text to a sidecar file, then pins the tier, reindexes the entry and appends the event
 * in one change_with_line. The file has to be in place before that change, because the reindexing
 * reads the entry's files.
 */
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "fsroot.h"
#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "handlers/entries/projection.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/entries/update.h"
#include "store/ledger.h"
#include "store/search.h"
#include "utils/files.h"
#include "utils/sha256.h"

namespace voruduv_studio::handlers::entries {
namespace {

namespace fs = std::filesystem;
using store::ledger::LedgerEvent;
using store::ledger::LedgerVerb;

// 128 * 1024 bytes, measured on the encoded text and not in characters. A body of exactly this
// size is still accepted.
constexpr size_t kMaxBodyBytes = 131072;

// One hand correction, copied out of the request for the blocking step.
struct HandCorrection {
  std::string id;
  // Borrowed from the lookup in fsroot and not owned. It is null until that lookup, and patch_hand
  // refuses a null before lay_hand follows it.
  const TextTier* tier = nullptr;
  std::string body;
  std::string device_id;
  fs::path data_root;
};

// Both checks come before the first write, so neither a missing nor a struck entry gets a
// directory or a sidecar from here. Their texts matter to patch_hand: "entry not found" becomes
// 404 and "entry is struck" becomes 410.
Step<std::string_view> lay_hand(db::Connection& db, const HandCorrection& hand) {
  auto row = store::entries::get_by_id(db, hand.id);
  if (!row) return step_error(row.error());
  if (!*row) return step_error("entry not found");
  auto struck = store::entries::is_struck(db, hand.id);
  if (!struck) return step_error(struck.error());
  if (*struck) return step_error("entry is struck");
  auto dir = ensure_entry_dir(**row, hand.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));

  // Replaced by rename, so readers and a concurrent correction only ever see one whole body.
  const fs::path file = *dir / fsroot::file_name(hand.tier->hand);
  if (auto written = utils::files::write_atomically(file, hand.body); !written) {
    return step_error(fmt::format("writing sidecar: {}", written.error().message()));
  }
  const std::string tier(hand.tier->key);
  auto event = store::ledger::with_data(
      store::ledger::with_tier(LedgerEvent::pellan(LedgerVerb::kHandLaid, hand.device_id), tier),
      // The digest lets every studio tell the latest correction's text from an older copy.
      Json::object({{"tier", tier}, {"sha256", utils::sha256_hex(hand.body)}}));
  auto done = change_with_line(
      db, hand.data_root, hand.id, *dir, std::move(event), [&](LedgerEvent&) -> Step<void> {
        // The pin and the search row change in the same transaction, so search does not move to
        // the corrected text while the pin still names another tier.
        if (auto pinned = store::entries::set_body_tier_pin(db, hand.id, hand.tier->pin);
            !pinned) {
          return step_error(pinned.error());
        }
        // Search finds the corrected text, which is what the owner now reads.
        if (auto indexed = store::search::reindex_from_files(db, hand.id, *dir,
                                                             std::string(hand.tier->pin));
            !indexed) {
          return step_error(indexed.error());
        }
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return hand.tier->pin;
}

}  // namespace

void patch_hand(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  const Json& body = *body_object;
  const std::string tier = body_text(body, "tier");
  HandCorrection hand;
  hand.tier = fsroot::text_tier(tier);
  if (hand.tier == nullptr) {
    httpserver::send(
        error_reply(422, fmt::format("unknown tier: {}; expected "
                                     "t1_transcript|t2_punctuated|t3_structured",
                                     tier)),
        response);
    return;
  }
  // One test covers three cases: a member that is absent, one that is not a string and one that is
  // empty all read as the empty text and get the same 422.
  hand.body = body_text(body, "corrected_body");
  if (hand.body.empty()) {
    httpserver::send(error_reply(422, "corrected_body is required"), response);
    return;
  }
  if (hand.body.size() > kMaxBodyBytes) {
    httpserver::send(error_reply(422, "corrected_body exceeds 128 KB limit"), response);
    return;
  }
  const config::Config& config = request.state.config;
  hand.id = std::string(request.param("uuid"));
  hand.device_id = ledger_device_id(config);
  hand.data_root = config.data_root;

  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(pool, [&](db::Connection& db) { return lay_hand(db, hand); });
    if (!outcome) return std::move(outcome.error());
    if (!*outcome) {
      // The needle repeats the wording in lay_hand and has to change with it; without a match the
      // refusal would be logged and answered 500.
      return map_step_error("patch_hand", outcome->error(), {{"entry is struck", 410}});
    }
    Json reply = Json::object();
    reply["tier_pin"] = std::string(**outcome);
    return json_reply(reply);
  });
}

}  // namespace voruduv_studio::handlers::entries
