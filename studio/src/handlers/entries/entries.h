#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "httpserver/reply.h"
#include "httpserver/route.h"

namespace voruduv_studio::handlers::entries {

// The reply of the list, search and detail routes: a JSON value ("application/json") or, for the
// detail, an HTML page ("text/html; charset=utf-8"); a refusal carries its status and JSON error.
struct PageResponse {
  httpserver::Reply reply;
};

// The export route's reply: the markdown text and the file name of its download. Answered 200
// with "Content-Type: text/markdown" and "Content-Disposition: attachment; filename="<name>"".
struct AttachmentResponse {
  std::string body;
  std::string file_name;
};
httpserver::Reply attachment_reply(const AttachmentResponse& attachment);

// The query values of the list route; the search route fills `q` and `limit` only.
struct ListParams {
  std::optional<std::string> cursor;
  std::optional<std::string> after;
  std::optional<std::string> before;
  std::optional<std::string> sort;
  std::optional<std::string> mode;
  std::optional<std::string> status;
  std::optional<std::string> watch;
  std::optional<std::string> q;
  std::optional<std::string> tag;
  std::optional<uint32_t> limit;
  bool count = false;
};

// One page of summaries, or a count, in one step on one pooled connection.
PageResponse list_entries_inner(const ListParams& params, const std::filesystem::path& data_root,
                                const db::DbPool& pool, std::string_view studio_id);

// Percent-encodes every byte but the unreserved ones, so a stardate sent back as a query value
// decodes to itself ("+" of an offset included).
std::string url_encode_cursor(std::string_view text);

// GET "/entries/<id>/tier/<tier>"
void entry_tier(const httpserver::RouteRequest& request, httpserver::Response& response);
// DELETE "/entries/<uuid>"
void delete_entry(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/entries/<uuid>"
void by_id(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/entries/<uuid>/audio"
void audio(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/entries/<uuid>/authorize-reclaim"
void authorize_reclaim(const httpserver::RouteRequest& request, httpserver::Response& response);
// PATCH "/entries/<uuid>/confirm"
void patch_confirm(const httpserver::RouteRequest& request, httpserver::Response& response);
// PATCH "/entries/<uuid>/enrichment"
void patch_enrichment(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/entries/<uuid>/export"
void export_entry(const httpserver::RouteRequest& request, httpserver::Response& response);
// PATCH "/entries/<uuid>/hand"
void patch_hand(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/entries/<uuid>/pass"
void pass(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/entries/<uuid>/rebuild"
void rebuild(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/entries/<uuid>/release"
void release(const httpserver::RouteRequest& request, httpserver::Response& response);
// PATCH "/entries/<uuid>/star"
void patch_star(const httpserver::RouteRequest& request, httpserver::Response& response);
// PATCH "/entries/<uuid>/tag"
void patch_tag(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/entries/<uuid>/timestamps"
void timestamps(const httpserver::RouteRequest& request, httpserver::Response& response);
// PATCH "/entries/<uuid>/triage"
void patch_triage(const httpserver::RouteRequest& request, httpserver::Response& response);
// POST "/entries/<uuid>/upgrade"
void upgrade(const httpserver::RouteRequest& request, httpserver::Response& response);
// PATCH "/entries/<uuid>/watch"
void patch_watch(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/entries/search?<q!>&<cursor>&<limit:u32>"
void search(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET
// "/entries?<cursor>&<after>&<before>&<sort>&<mode>&<status>&<watch>&<q>&<tag>&<limit:u32>&<count:bool>"
void list(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/feed?<before:i32>&<limit:i64>"
void feed(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/passes/log?<after>&<before>&<cursor>&<limit:i64>"
void passes_log(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/passes/pending?<after>&<before>"
void passes_pending(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/passes/summary?<kind>&<after>&<before>&<cursor>&<limit:i64>"
void passes_summary(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/retention"
void retention(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/tags"
void tag_frequencies(const httpserver::RouteRequest& request, httpserver::Response& response);

}  // namespace voruduv_studio::handlers::entries
