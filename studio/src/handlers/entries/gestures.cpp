/*
 * Pairs a database change with an event in the entry's ledger for each request handled here. A
 * handler checks the request, copies what it needs into a Gesture, runs its step on one pooled
 * connection and maps the step's error text to a status. Star, watch and strike go through
 * change_with_line, so row and line stand or fall together; triage appends its line first and
 * changes the database afterwards. Files are removed only once the database change has committed,
 * since a deletion on disk cannot be rolled back.
 */
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "fsroot.h"
#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/entries/tags.h"
#include "store/entries/update.h"
#include "store/jobs.h"
#include "store/ledger.h"
#include "store/search.h"
#include "store/strike.h"

// The owner's gestures on one entry as a whole: star, watch, strike and junk triage.
namespace voruduv_studio::handlers::entries {
namespace {

namespace fs = std::filesystem;
using store::ledger::LedgerEvent;
using store::ledger::LedgerVerb;

// Used both to refuse in refuse_struck and to recognize the refusal in patch_watch, so the text
// sent and the text compared cannot drift apart.
constexpr std::string_view kStruck = "struck";

// Appends a line on its own, outside change_with_line; keep_anyway uses it and makes its database
// change afterwards.
Step<void> append_event(const fs::path& dir, LedgerEvent event) {
  if (auto appended = store::ledger::append_after_latest(dir, std::move(event)); !appended) {
    return step_error(appended.error());
  }
  return {};
}

// A struck entry shows no watch state, whatever its ledger says of it.
Step<void> refuse_struck(db::Connection& db, std::string_view id) {
  auto struck = store::entries::is_struck(db, id);
  if (!struck) return step_error(struck.error());
  if (*struck) return step_error(std::string(kStruck));
  return {};
}

// Loading the row first makes an unknown id fail with "entry not found" before a directory is
// created for it. The event records the value asked for and not a toggle, so a repeated request
// leaves the star as it is, though it adds another line.
Step<void> star(db::Connection& db, const Gesture& gesture, bool value) {
  auto row = load_entry(db, gesture.id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto dir = ensure_entry_dir(*row, gesture.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto event =
      store::ledger::with_data(LedgerEvent::pellan(LedgerVerb::kStarred, gesture.device_id),
                               Json::object({{"value", value}}));
  auto done = change_with_line(db, gesture.data_root, gesture.id, *dir, std::move(event),
                               [&](LedgerEvent&) -> Step<void> {
                                 if (auto set = store::entries::set_star(db, gesture.id, value);
                                     !set) {
                                   return step_error(set.error());
                                 }
                                 return {};
                               });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Step<void> watch(db::Connection& db, const Gesture& gesture, bool stand_down) {
  // Asked before the row is loaded, because a confirmed junk leaves a tombstone and no row: such
  // an entry answers that it was deleted, where load_entry would only say "entry not found". It
  // also keeps a directory from being created for a struck entry.
  if (auto refused = refuse_struck(db, gesture.id); !refused) return refused;
  auto row = load_entry(db, gesture.id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto dir = ensure_entry_dir(*row, gesture.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The verb here and the column value set in the change both follow stand_down and must agree:
  // true gives kStoodDown with "stood_down", false gives kCalledToWatch with "on_watch".
  auto event = LedgerEvent::pellan(stand_down ? LedgerVerb::kStoodDown : LedgerVerb::kCalledToWatch,
                                   gesture.device_id);
  auto done = change_with_line(
      db, gesture.data_root, gesture.id, *dir, std::move(event),
      [&](LedgerEvent&) -> Step<void> {
        // Read again under the write lock: a strike that committed meanwhile wins.
        if (auto refused = refuse_struck(db, gesture.id); !refused) return refused;
        auto set = store::entries::set_watch_state(db, gesture.id,
                                                   stand_down ? "stood_down" : "on_watch");
        if (!set) return step_error(set.error());
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The scar and the line commit together; the content goes only after both stand.
Step<void> strike(db::Connection& db, const Gesture& gesture) {
  // Read before the content rows are forgotten and kept until the end, because its stardate is
  // needed to find the files after the commit.
  auto row = load_entry(db, gesture.id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto dir = ensure_entry_dir(*row, gesture.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto done = change_with_line(
      db, gesture.data_root, gesture.id, *dir,
      LedgerEvent::pellan(LedgerVerb::kStruck, gesture.device_id),
      [&](LedgerEvent&) -> Step<void> {
        if (auto forgotten = store::strike::forget_content_rows(db, gesture.id); !forgotten) {
          return step_error(forgotten.error());
        }
        return {};
      });
  if (!done) return std::unexpected(std::move(done.error()));
  // Reached only when the change and its line stand, so a refused strike leaves the content files
  // untouched. A failure here is still reported to the route, although the strike itself has
  // committed.
  if (auto removed =
          store::strike::remove_content_files(gesture.data_root, gesture.id, row->stardate);
      !removed) {
    return step_error(removed.error());
  }
  return {};
}

// The database side of a confirmed junk in one transaction: the tombstone, the row (its jobs go
// by the foreign key), its tag rows and its search row, so no count or filter keeps a trace.
Step<void> forget_entry(db::Connection& db, std::string_view id) {
  // The immediate mode takes the write lock at the start, so a busy database refuses before the
  // tombstone is written. An error in any step below returns before the commit, so a tombstone is
  // not left beside a row that is still there.
  auto transaction = db::Transaction::begin(db, db::TransactionMode::kImmediate);
  if (!transaction) return step_error(transaction.error());
  if (auto recorded = store::entries::record_struck(db, id); !recorded) {
    return step_error(recorded.error());
  }
  if (auto deleted = store::entries::delete_entry(db, id); !deleted) {
    return step_error(deleted.error());
  }
  if (auto tags = db.execute("DELETE FROM entry_tag WHERE entry_id = ?", id); !tags) {
    return step_error(tags.error());
  }
  if (auto fts = store::search::delete_entry_fts(db, id); !fts) return step_error(fts.error());
  if (auto committed = transaction->commit(); !committed) return step_error(committed.error());
  return {};
}

// Works on the path itself and does not follow a symbolic link, so a link is removed and its
// target stays. A missing path is made an error too, since remove_all would delete nothing and
// report no failure. Errors are only logged: by the time this runs the database has already
// forgotten the entry, and the request is not failed for a leftover file.
void remove_tree(const fs::path& path, std::string_view what) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!ec && !fs::exists(status)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (!ec) fs::remove_all(path, ec);
  if (ec)
    spdlog::warn("triage confirm_junk: removing {} {}: {}", what, path.string(), ec.message());
}

Step<std::string> confirm_junk(db::Connection& db, const Gesture& gesture,
                               const fsroot::EntryKey& key) {
  const fs::path dir = fsroot::entry_dir(key, gesture.data_root);
  // The line goes with the directory; it is written for the case the removal fails. No
  // directory is created only to be deleted.
  (void)store::ledger::append(dir,
                              LedgerEvent::pellan(LedgerVerb::kJunkConfirmed, gesture.device_id));
  // The database forgets the entry before anything is deleted on disk. If this fails, the
  // directory, the markdown and the staged audio are all still there and the row can be triaged
  // again.
  if (auto forgotten = forget_entry(db, gesture.id); !forgotten) {
    return std::unexpected(std::move(forgotten.error()));
  }
  remove_tree(dir, "entry dir");
  remove_tree(fsroot::entry_markdown_path(key.id, key.time, gesture.data_root), "markdown");
  // Audio whose transcription never moved it out of staging would be left there for good.
  const fs::path staged = gesture.data_root / "staging" / key.id.to_string();
  std::error_code ec;
  // Tested first because remove_tree warns about a missing path, and an entry with nothing left in
  // staging is an ordinary case here.
  if (fs::exists(fs::symlink_status(staged, ec))) remove_tree(staged, "staged audio");
  return std::string("confirmed_junk");
}

Step<std::string> keep_anyway(db::Connection& db, const Gesture& gesture,
                              const db::models::Entry& row, bool llm_enabled) {
  auto dir = ensure_entry_dir(row, gesture.data_root);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The line goes first: when the ledger cannot be written, the entry stays a junk candidate and
  // no job is queued.
  if (auto appended =
          append_event(*dir, LedgerEvent::pellan(LedgerVerb::kKeepAnyway, gesture.device_id));
      !appended) {
    return std::unexpected(std::move(appended.error()));
  }
  if (auto cleared = store::entries::clear_junk_candidate(db, gesture.id); !cleared) {
    return step_error(cleared.error());
  }
  // With llm_enabled false no clean_t2 job is queued, and the entry is reported as "kept" all the
  // same.
  if (llm_enabled) {
    if (auto queued = store::jobs::enqueue(db, gesture.id, "clean_t2"); !queued) {
      return step_error(queued.error());
    }
  }
  return std::string("kept");
}

// Both answers start from the stored row, not from the request alone. Its id and stardate are
// parsed before the branch, so a malformed one stops the triage before a line is written or a path
// is built for deletion. The text returned on success becomes the reply's "status".
Step<std::string> triage(db::Connection& db, const Gesture& gesture, bool confirm,
                         bool llm_enabled) {
  auto row = load_entry(db, gesture.id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto key = fsroot::EntryKey::parse(row->id, row->stardate);
  if (!key) return step_error(key.error());
  if (confirm) return confirm_junk(db, gesture, *key);
  return keep_anyway(db, gesture, *row, llm_enabled);
}

void send(httpserver::Response& response, const Reply& reply) {
  httpserver::send(reply, response);
}

}  // namespace

// Tells two kinds of bad body apart: text that is not JSON answers 400, and JSON of the wrong
// shape answers 422. {"value": "true"} is of the second kind, because a string is not taken for a
// boolean.
void patch_star(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  const Json& body = *body_object;
  // For a body that is no object, end() takes the place of the lookup. The condition below tests
  // the object first and the end second, so the value is read only when a member was found.
  const auto value = body.is_object() ? body.find("value") : body.end();
  if (!body.is_object() || value == body.end() || !value->is_boolean()) {
    send(response, error_reply(422, "expected {\"value\": true | false}"));
    return;
  }
  const bool starred = value->get<bool>();
  const Gesture gesture = Gesture::of(request);
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(pool, [&](db::Connection& db) { return star(db, gesture, starred); });
    // There are two layers of failure: the outer one already holds a finished reply and is sent
    // unchanged, the inner one holds the step's text, which still needs a status. The other
    // handlers here unwrap in the same order.
    if (!outcome) return std::move(outcome.error());
    if (!*outcome) return map_step_error("patch_star", outcome->error());
    Json reply = Json::object();
    reply["uuid"] = gesture.id;
    reply["star"] = starred;
    return json_reply(reply);
  });
}

void patch_watch(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  // A missing or non-string action comes back as the empty text, which matches neither name, so {}
  // answers 422 just as a misspelt action does.
  const std::string action = body_text(*body_object, "action");
  if (action != "stand_down" && action != "call_to_watch") {
    send(response,
         error_reply(422,
                     fmt::format("unknown action: {}; expected stand_down|call_to_watch", action)));
    return;
  }
  const bool stand_down = action == "stand_down";
  const Gesture gesture = Gesture::of(request);
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome =
        with_conn(pool, [&](db::Connection& db) { return watch(db, gesture, stand_down); });
    if (!outcome) return std::move(outcome.error());
    if (!*outcome) {
      // The exact text only: a database message that happens to name the tombstone table must
      // stay a 500.
      if (outcome->error() == kStruck) return error_reply(410, "entry was deliberately deleted");
      return map_step_error("patch_watch", outcome->error());
    }
    Json reply = Json::object();
    reply["uuid"] = gesture.id;
    // Must name the same state that watch stored, since the reply is built from the request's flag
    // and not read back from the row.
    reply["watch_state"] = stand_down ? "stood_down" : "on_watch";
    return json_reply(reply);
  });
}

// Takes no body, so there is nothing to check before the step runs. Success is 204 with no
// content; an unknown id answers 404 through the "not found" text of load_entry.
void delete_entry(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const Gesture gesture = Gesture::of(request);
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(pool, [&](db::Connection& db) { return strike(db, gesture); });
    if (!outcome) return std::move(outcome.error());
    if (!*outcome) return map_step_error("delete", outcome->error());
    return Reply{204, "", "", {}};
  });
}

void patch_triage(const httpserver::RouteRequest& request, httpserver::Response& response) {
  const auto body_object = parsed_body(request);
  if (!body_object) {
    httpserver::send(bad_request(), response);
    return;
  }
  const std::string action = body_text(*body_object, "action");
  if (action != "confirm_junk" && action != "keep_anyway") {
    send(response,
         error_reply(422,
                     fmt::format("unknown action: {}; expected confirm_junk|keep_anyway", action)));
    return;
  }
  // Past the check above only two actions remain, so one flag carries the choice and false means
  // keep_anyway.
  const bool confirm = action == "confirm_junk";
  const bool llm_enabled = request.state.config.llm.enabled;
  const Gesture gesture = Gesture::of(request);
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    auto outcome = with_conn(
        pool, [&](db::Connection& db) { return triage(db, gesture, confirm, llm_enabled); });
    if (!outcome) return std::move(outcome.error());
    // Confirming the same junk twice ends here the second time: the first call deleted the row,
    // load_entry reports "entry not found", and the answer is 404.
    if (!*outcome) return map_step_error("patch_triage", outcome->error());
    Json reply = Json::object();
    reply["uuid"] = gesture.id;
    reply["status"] = **outcome;
    return json_reply(reply);
  });
}

}  // namespace voruduv_studio::handlers::entries
