#pragma once

#include <optional>

#include <httplib.h>

#include "httpserver/route.h"

namespace voruduv_studio::handlers::entries {

// GET "/entries/<id>/tier/<tier>"
void entry_tier(const httpserver::RouteRequest& request, httplib::Response& response);
// DELETE "/entries/<uuid>"
void delete_entry(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/entries/<uuid>"
void by_id(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/entries/<uuid>/audio"
void audio(const httpserver::RouteRequest& request, httplib::Response& response);
// POST "/entries/<uuid>/authorize-reclaim"
void authorize_reclaim(const httpserver::RouteRequest& request, httplib::Response& response);
// PATCH "/entries/<uuid>/confirm"
void patch_confirm(const httpserver::RouteRequest& request, httplib::Response& response);
// PATCH "/entries/<uuid>/enrichment"
void patch_enrichment(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/entries/<uuid>/export"
void export_entry(const httpserver::RouteRequest& request, httplib::Response& response);
// PATCH "/entries/<uuid>/hand"
void patch_hand(const httpserver::RouteRequest& request, httplib::Response& response);
// POST "/entries/<uuid>/pass"
void pass(const httpserver::RouteRequest& request, httplib::Response& response);
// POST "/entries/<uuid>/rebuild"
void rebuild(const httpserver::RouteRequest& request, httplib::Response& response);
// POST "/entries/<uuid>/release"
void release(const httpserver::RouteRequest& request, httplib::Response& response);
// PATCH "/entries/<uuid>/star"
void patch_star(const httpserver::RouteRequest& request, httplib::Response& response);
// PATCH "/entries/<uuid>/tag"
void patch_tag(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/entries/<uuid>/timestamps"
void timestamps(const httpserver::RouteRequest& request, httplib::Response& response);
// PATCH "/entries/<uuid>/triage"
void patch_triage(const httpserver::RouteRequest& request, httplib::Response& response);
// POST "/entries/<uuid>/upgrade"
void upgrade(const httpserver::RouteRequest& request, httplib::Response& response);
// PATCH "/entries/<uuid>/watch"
void patch_watch(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/entries/search?<q!>&<cursor>&<limit:u32>"
void search(const httpserver::RouteRequest& request, httplib::Response& response);
// GET
// "/entries?<cursor>&<after>&<before>&<sort>&<mode>&<status>&<watch>&<q>&<tag>&<limit:u32>&<count:bool>"
void list(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/feed?<before:i32>&<limit:i64>"
void feed(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/passes/log?<after>&<before>&<cursor>&<limit:i64>"
void passes_log(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/passes/pending?<after>&<before>"
void passes_pending(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/passes/summary?<kind>&<after>&<before>&<cursor>&<limit:i64>"
void passes_summary(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/retention"
void retention(const httpserver::RouteRequest& request, httplib::Response& response);
// GET "/tags"
void tag_frequencies(const httpserver::RouteRequest& request, httplib::Response& response);

}  // namespace voruduv_studio::handlers::entries
