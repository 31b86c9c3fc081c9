#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "httpserver/route.h"
#include "httpserver/state.h"
#include "utils/error.h"
#include "utils/json.h"

// The settings routes: the configuration knobs, the standing-knowledge overlays and the peers.
namespace voruduv_studio::handlers::settings {

// GET "/settings/config"
void get_config(const httpserver::RouteRequest& request, httpserver::Response& response);
// PATCH "/settings/config"
void update_config(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/settings/overlays"
void get_overlays(const httpserver::RouteRequest& request, httpserver::Response& response);
// PUT "/settings/overlays/<name>"
void put_overlay(const httpserver::RouteRequest& request, httpserver::Response& response);
// GET "/settings/peers"
void list_peers(const httpserver::RouteRequest& request, httpserver::Response& response);
// DELETE "/settings/peers/<device_id>"
void revoke_peer_handler(const httpserver::RouteRequest& request, httpserver::Response& response);
// PATCH "/settings/peers/<device_id>/reconcile"
void patch_peer_reconcile(const httpserver::RouteRequest& request, httpserver::Response& response);

// Replaces the file whole through a hidden temporary sibling (fsync, rename). The new file keeps
// the mode of the one it replaces, so a 0600 configuration holding an API key stays 0600.
Status atomic_write(const std::filesystem::path& path, std::string_view bytes);

// Puts one validated value of a live key into the running studio; false when the key must wait
// for a restart (a restart key, or a live target that is missing or refused the value).
bool apply_live_knob(const httpserver::ManagedState& state, std::string_view key,
                     const utils::json::Json& value);

// True for a WireGuard public key: 44 characters of standard base64 that decode to 32 bytes.
bool is_wireguard_key(std::string_view key);

}  // namespace voruduv_studio::handlers::settings
