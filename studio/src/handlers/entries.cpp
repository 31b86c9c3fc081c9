/*
 * Answers twelve entry and retention routes by passing each response to not_implemented, without
 * reading the request, looking up an entry or changing anything stored, so the handlers are
 * independent and may be called in any order.
 */
#include "handlers/entries.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::entries {

// The request parameter has no name here or below because none of these handlers reads it, so the
// uuid in the path is not checked either.
void delete_entry(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void authorize_reclaim(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void patch_enrichment(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void pass(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void rebuild(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void release(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void patch_star(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void patch_tag(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void patch_triage(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void upgrade(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void patch_watch(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

// Unlike its neighbours, this route names no entry in its path, yet it is answered in the same
// way.
void retention(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::entries
