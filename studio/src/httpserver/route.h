#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/guards.h"
#include "httpserver/ip_addr.h"
#include "httpserver/message.h"
#include "httpserver/reply.h"

namespace voruduv_studio::httpserver {

struct ManagedState;

enum class Method { kGet, kPost, kPut, kPatch, kDelete };

// The request body a handler takes. The frame reads kJson and kText bodies itself, after every
// guard has passed and within their limit; a kMultipart handler reads through `reader`.
enum class BodyKind {
  kNone,
  kJson,       // a JSON body; any Content-Type
  kJsonMedia,  // a JSON body, and the route matches only a JSON Content-Type
  kBulkJson,   // a JSON body of up to kBulkJsonLimit (a peer's ledger exchange); any Content-Type
  kSmallJson,  // a JSON body of up to kSmallJsonLimit (a stranger's request); any Content-Type
  kMultipart,
};

enum class QueryType { kText, kU32, kI32, kI64, kBool };

struct QueryParam {
  std::string name;
  QueryType type = QueryType::kText;
  bool required = false;
};

enum class Servers { kBoth, kLanOnly };

// Everything a guard or a handler sees of one request. Guards fill in what they yield.
struct RouteRequest {
  const Request& http;
  const ManagedState& state;
  std::optional<IpAddr> peer;
  // Path parameters by name ("uuid", "file"), decoded.
  std::map<std::string, std::string, std::less<>> params;

  // What the guards yielded, in their order.
  std::optional<guards::UploadToken> upload_token;
  std::optional<guards::RequestCtx> request_ctx;
  // Values of guards that belong to other modules, keyed by the guard's name.
  std::map<std::string, std::any, std::less<>> guard_values;

  // The body of kJson and kText routes.
  std::string body;
  // The framework's reader for kMultipart routes; null for other methods.
  const ContentReader* reader = nullptr;

  std::string_view param(std::string_view name) const;
  // A query value; absent when missing or given more than once. The typed forms also count a
  // value that does not parse as absent (booleans: "true"/"yes"/"on"/"" and "false"/"no"/"off",
  // in any case).
  std::optional<std::string> query(std::string_view name) const;
  std::optional<uint32_t> query_u32(std::string_view name) const;
  std::optional<int32_t> query_i32(std::string_view name) const;
  std::optional<int64_t> query_i64(std::string_view name) const;
  std::optional<bool> query_bool(std::string_view name) const;
};

// A guard: admits the request (possibly recording what it yields) or refuses it with a reply.
using Guard = std::function<std::optional<Reply>(RouteRequest&)>;

// A handler fills the framework's response. An error status left without a body is answered by
// the catcher for that status.
using Handler = std::function<void(const RouteRequest&, Response&)>;

struct Route {
  Method method;
  std::string path;  // "/entries/<uuid>/tier/<tier>", "/app/<file..>"; no query part
  std::vector<QueryParam> query;
  BodyKind body = BodyKind::kNone;
  std::vector<Guard> guards;
  Handler handler;
  Servers servers = Servers::kBoth;
  // Only routes that serve files by range see the parsed Range header.
  bool ranges = false;
  // Its guards and handler never wait (no database, file, lock or network): it is answered on
  // the I/O thread without a hand-off to the worker pool.
  bool quick = false;
};

// Copies a reply into the framework's response.
void send(const Reply& reply, Response& response);

// The routes of `table` one server mounts: kBoth gives the shared ones (the WireGuard server),
// kLanOnly the shared ones and the pairing handshake (the LAN server).
std::vector<Route> routes_for(const std::vector<Route>& table, Servers which);

}  // namespace voruduv_studio::httpserver
