#include "handlers/tag_learning.h"

#include "handlers/not_implemented.h"

namespace voruduv_studio::handlers::tag_learning {

void accept(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void deny(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void pending(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void tended(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void delete_tended(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void vocabulary(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void vocabulary_admit(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void vocabulary_proposed(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void vocabulary_prune(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}

void vocabulary_delete(const httpserver::RouteRequest&, httplib::Response& response) {
  not_implemented(response);
}
}  // namespace voruduv_studio::handlers::tag_learning
