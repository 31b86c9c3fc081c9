/*
 * Serves one entry either as the HTML reading view or as a JSON object holding everything that
 * view could show. The HTML branch returns the page before any database work. The JSON branch
 * loads the row in one connection step and its tags in a second, then combines them with the tier
 * texts read from the entry's directory. Missing pieces such as an absent tier or an unreadable
 * text become JSON null, while database failures end the request with an error reply.
 */
#include "handlers/app_files.h"
#include "handlers/entries/entries.h"
#include "handlers/entries/frame.h"
#include "handlers/entries/projection.h"
#include "httpserver/state.h"
#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "utils/markdown.h"

namespace voruduv_studio::handlers::entries {
namespace {

// A step can fail only with text, so these two constants mark the outcomes that by_id tells apart
// by exact comparison. The step and the comparison must keep using the same constants.
constexpr std::string_view kStruck = "struck";
constexpr std::string_view kNotFound = "not found";

Reply page_reply(const httpserver::RouteRequest& request) {
  // Without an upload token on the request, the page is built with an empty one.
  std::string token = request.upload_token ? request.upload_token->token : std::string();
  auto page = app_files::page_reply("entry/index.html", token);
  if (!page) return internal_err("reading-view shell missing from embedded web dist");
  return std::move(*page);
}

// The body of one text tier: its pinned hand file first when the pin names it, else its file.
Json tier_body(const db::models::Entry& row, const std::optional<std::filesystem::path>& dir,
               bool tier_present, const TextTier& tier) {
  // No file is read for a tier the row does not claim, or when the entry directory could not be
  // determined; the body is then null.
  if (!tier_present || !dir) return Json();
  auto body = fsroot::read_tier_body(*dir, tier, row.body_tier_pin);
  return body ? Json(std::move(*body)) : Json();
}

// Gives present, body and html for one tier. The html is null whenever the body is, so a tier can
// be present with both null if its file could not be read.
Json text_tier_json(bool tier_present, Json body) {
  Json html;
  // Must run before the body is moved into the output below.
  if (body.is_string()) html = utils::markdown::render_markdown(body.get<std::string>());
  Json out = Json::object();
  out["present"] = tier_present;
  out["body"] = std::move(body);
  out["html"] = std::move(html);
  return out;
}

Json detail_json(const db::models::Entry& row, const std::vector<db::models::EntryTag>& tag_rows,
                 const std::filesystem::path& data_root, std::string_view studio_id) {
  Json tiers = parse_column(row.tiers_json);
  TiersPresent has = tiers_present(tiers);
  bool junk = store::entries::junk_candidate(tiers);
  auto dir = entry_dir_of(row, data_root);
  // Matched to kTextTiers by index, so that list has to run T1, T2, T3. A fourth tier would need
  // another slot both here and in bodies.
  const bool text_present[] = {has.t1, has.t2, has.t3};
  Json bodies[3];
  for (size_t i = 0; i < kTextTiers.size(); ++i) {
    bodies[i] = tier_body(row, dir, text_present[i], kTextTiers[i]);
  }

  Json t0 = Json::object();
  t0["present"] = has.t0;
  // The stored path is sent even when the audio is no longer present, so clients must look at
  // present.
  t0["path"] = row.audio_path;
  Json t1 = Json::object();
  t1["present"] = has.t1;
  t1["approval"] = tier_approval(tiers, "t1_transcript");
  t1["junk_candidate"] = junk;
  // T1 carries approval and junk_candidate as well, so only the body and html are lifted out of
  // the common shape into its own object.
  Json t1_text = text_tier_json(has.t1, std::move(bodies[0]));
  t1["body"] = std::move(t1_text["body"]);
  t1["html"] = std::move(t1_text["html"]);
  Json tiers_out = Json::object();
  tiers_out["t0_audio"] = std::move(t0);
  tiers_out["t1_transcript"] = std::move(t1);
  tiers_out["t2_punctuated"] = text_tier_json(has.t2, std::move(bodies[1]));
  tiers_out["t3_structured"] = text_tier_json(has.t3, std::move(bodies[2]));

  Json tag = parse_column(row.tag_json);
  // Stays an empty string unless the tag is an object with a string under this key, so the reply
  // field is a string and never null.
  std::string suggested;
  if (tag.is_object()) {
    auto found = tag.find("suggested_destination");
    if (found != tag.end() && found->is_string()) suggested = found->get<std::string>();
  }
  Json tags = Json::array();
  for (const auto& tag_row : tag_rows) tags.push_back(tag_object(tag_row));
  auto [speech_start, speech_end] = speech_boundaries(tiers);

  Json out = Json::object();
  out["uuid"] = row.id;
  out["stardate"] = row.stardate;
  out["mode"] = row.mode;
  out["duration_s"] = duration_json(row.duration_s);
  out["device_id"] = row.device_id ? Json(*row.device_id) : Json();
  out["device_callsign"] = device_callsign(row.device_id, studio_id);
  // Derived from the junk flag alone: a junk candidate reports "t1_done", and every other entry
  // "complete", whichever tiers it has.
  out["processing_status"] = junk ? "t1_done" : "complete";
  out["is_junk"] = junk;
  out["junk_reason"] = junk ? junk_reason(tiers) : Json();
  out["speech_start_ms"] = std::move(speech_start);
  out["speech_end_ms"] = std::move(speech_end);
  out["compass_state"] = entry_compass_state(row);
  out["suggested_destination"] = suggested;
  out["markdown_path"] = markdown_path(row);
  out["tiers"] = std::move(tiers_out);
  // The suggested destination was copied out earlier, so moving the tag away here does not affect
  // it.
  out["tag"] = std::move(tag);
  out["enrichments"] = parse_column(row.enrichments_json);
  out["tags"] = std::move(tags);
  out["body_tier_pin"] = row.body_tier_pin ? Json(*row.body_tier_pin) : Json();
  out["watch_state"] = row.watch_state ? Json(*row.watch_state) : Json();
  return out;
}

}  // namespace

void by_id(const httpserver::RouteRequest& request, httpserver::Response& response) {
  // The id is not looked up on this path, so an unknown or deleted entry still gets the page; its
  // 404 or 410 appears only in the JSON reply.
  if (request.request_ctx && request.request_ctx->wants_html) {
    httpserver::send(page_reply(request), response);
    return;
  }
  respond(request, response, [&](const db::DbPool& pool) -> Reply {
    std::string id(request.param("uuid"));
    auto row = with_conn(pool, [&](db::Connection& db) -> Step<db::models::Entry> {
      // Tested before the row is loaded, so a deliberately deleted entry answers 410 rather than
      // 404.
      auto struck = store::entries::is_struck(db, id);
      if (!struck) return step_error(struck.error());
      if (*struck) return step_error(std::string(kStruck));
      auto found = store::entries::get_by_id(db, id);
      if (!found) return step_error(found.error());
      if (!*found) return step_error(std::string(kNotFound));
      return std::move(**found);
    });
    if (!row) return std::move(row.error());
    if (!*row) {
      // Only a missing row is "not found"; a failing database is reported as the failure it is.
      if (row->error() == kStruck) return error_reply(410, "entry was deliberately deleted");
      if (row->error() == kNotFound) return error_reply(404, "entry not found");
      return internal_err("by_id: " + row->error());
    }
    // Runs only once the row is known to exist. A failure here answers 500 instead of sending the
    // entry with an empty tag list.
    auto tags = with_conn(pool, [&](db::Connection& db) -> Step<std::vector<db::models::EntryTag>> {
      auto found = store::entries::get_tags_for_entry(db, id);
      if (!found) return step_error(found.error());
      return std::move(*found);
    });
    if (!tags) return std::move(tags.error());
    if (!*tags) return internal_err("by_id: reading tags: " + tags->error());
    return json_reply(detail_json(**row, **tags, request.state.config.data_root,
                                  request.state.studio_id));
  });
}

}  // namespace voruduv_studio::handlers::entries
