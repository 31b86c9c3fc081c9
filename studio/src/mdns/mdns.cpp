/*
 * Turns configured service types, TXT pairs and resolved services into the values that advertising
 * and browsing work with. On the way out, advertise_params gathers the settings and
 * build_properties makes the TXT list, whose callsign comes from own_callsign. On the way in,
 * accept_peer compares a resolved service with that same callsign, and DiscoveredStudios::record
 * stores a studio for snapshot to copy out. Both type parsers start from split_type and differ in
 * how they treat a missing protocol. The peer list and the advertised host name each have their
 * own mutex.
 */
#include "mdns/mdns.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "callsign/callsign.h"
#include "utils/log.h"
#include "utils/text.h"

namespace voruduv_studio::mdns {
namespace {

struct AdvertisedHost {
  std::mutex lock;
  std::string name;
};

// The function-local static is built on first use, and the language makes that first use
// thread-safe. Callers take the lock themselves before touching the name.
AdvertisedHost& advertised_host() {
  static AdvertisedHost host;
  return host;
}

constexpr const char* kVersion = "0.1.0";

// The two labels of a configured type, after the trimming both parsers share.
struct Labels {
  std::string name;
  std::optional<std::string> protocol;  // none when there is no second label
};

std::string_view strip_trailing_dots(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

std::string_view strip_leading_underscores(std::string_view text) {
  while (!text.empty() && text.front() == '_') text.remove_prefix(1);
  return text;
}

// Trims, then peels from the right: "_http._tcp.local." becomes "_http._tcp", which gives name
// "http" and protocol "tcp". Labels after the second are dropped. "_http" leaves the protocol
// unset while "_http._" leaves it set but empty, so callers have to test for both.
Labels split_type(std::string_view configured) {
  std::string_view text = strip_trailing_dots(utils::text::trim(configured));
  constexpr std::string_view kLocal = ".local";
  while (text.ends_with(kLocal)) text.remove_suffix(kLocal.size());
  text = strip_trailing_dots(text);

  Labels labels;
  const size_t first_dot = text.find('.');
  labels.name = strip_leading_underscores(text.substr(0, first_dot));
  if (first_dot == std::string_view::npos) return labels;
  std::string_view rest = text.substr(first_dot + 1);
  labels.protocol = std::string(strip_leading_underscores(rest.substr(0, rest.find('.'))));
  return labels;
}

// The DNS-SD layer's own refusal of a label; empty labels are refused by the callers first.
std::optional<std::string> label_refusal(const ServiceType& type) {
  // parse_browse_type relies on this test for an empty name, since it fills in only the protocol
  // beforehand.
  if (type.name.empty()) return "empty service name";
  if (type.protocol.empty()) return "empty protocol";
  for (const std::string* label : {&type.name, &type.protocol}) {
    if (label->find(',') != std::string::npos)
      return fmt::format("label '{}' contains a comma", *label);
  }
  return std::nullopt;
}

}  // namespace

utils::json::Json to_json(const DiscoveredStudio& studio) {
  utils::json::Json out = utils::json::Json::object();
  out["callsign"] = studio.callsign;
  out["base_url"] = studio.base_url;
  out["instance_name"] = studio.instance_name;
  return out;
}

void DiscoveredStudios::record(DiscoveredStudio studio) {
  std::unique_lock lock(mutex_);
  auto same = std::find_if(studios_.begin(), studios_.end(), [&](const DiscoveredStudio& known) {
    return known.base_url == studio.base_url;
  });
  if (same != studios_.end()) {
    *same = std::move(studio);
    return;
  }
  // The front is the base URL first seen longest ago. An overwrite keeps its entry's position, so
  // seeing a peer again does not save it from being dropped here.
  if (studios_.size() >= kCapacity) studios_.erase(studios_.begin());
  studios_.push_back(std::move(studio));
}

std::vector<DiscoveredStudio> DiscoveredStudios::snapshot() const {
  std::shared_lock lock(mutex_);
  // The copy is made while the shared lock is still held, so callers can walk the result without
  // blocking record.
  return studios_;
}

std::shared_ptr<DiscoveredStudios> new_discovered_studios() {
  return std::make_shared<DiscoveredStudios>();
}

AdvertiseParams advertise_params(const config::Config& config,
                                 std::optional<std::string> studio_pubkey, std::string studio_id) {
  // Filled by position, so the order must follow the fields of AdvertiseParams. The two ports
  // share a type, and swapping them would still compile.
  return {config.mdns.service_name, config.mdns.instance_name,  config.http_port,
          config.wireguard_endpoint_port, std::move(studio_pubkey), std::move(studio_id)};
}

std::string own_callsign(const std::optional<std::string>& studio_pubkey,
                         std::string_view studio_id) {
  // Both arms become a string_view, so the key is not copied. Advertising and browsing must pass
  // the same key and id here, or a studio would list itself as a peer.
  return callsign::derive(callsign::kStudio, studio_pubkey ? *studio_pubkey : studio_id);
}

TxtList build_properties(const AdvertiseParams& params) {
  TxtList txt{{"ver", kVersion},
              {"schema", "1"},
              {"http", "/pair"},
              {"lan_http_port", std::to_string(params.http_port)},
              {"reconcile", "/reconcile/exchange"}};
  // The port and key go in together, so a reader of the record finds either both or neither.
  if (params.studio_pubkey) {
    txt.emplace_back("wg_port", std::to_string(params.wireguard_endpoint_port));
    txt.emplace_back("wg_pubkey", *params.studio_pubkey);
  }
  txt.emplace_back("callsign", own_callsign(params.studio_pubkey, params.studio_id));
  return txt;
}

std::optional<std::string> txt_pair_refusal(std::string_view key, std::string_view value) {
  // One TXT string is a length byte and then "key=value".
  if (key.empty()) return "empty key";
  // The 1 is for the "=". With the 8-character key "callsign", a value may have at most 255 - 9 =
  // 246 bytes.
  if (key.size() + 1 + value.size() > 255) return "pair longer than 255 bytes";
  for (char c : key) {
    // Bytes above 0x7f are refused whether char is signed or not: they are negative and below
    // 0x20, or else above 0x7e.
    if (c < 0x20 || c > 0x7e || c == '=') return fmt::format("key '{}' is not printable ASCII without '='", key);
  }
  return std::nullopt;
}

Result<ServiceType> parse_browse_type(std::string_view configured) {
  Labels labels = split_type(configured);
  ServiceType type{labels.name, labels.protocol.value_or("")};
  // "_http" and "_http._" both end up as http over tcp, where imp::parse_service_type refuses
  // them.
  if (!labels.protocol || labels.protocol->empty()) type.protocol = "tcp";
  if (auto refused = label_refusal(type)) return fail(ErrorKind::kInvalid, *refused);
  return type;
}

std::optional<DiscoveredStudio> accept_peer(const Resolved& found, std::string_view own_callsign) {
  if (!found.txt) return std::nullopt;
  // Returns a pointer into found.txt, or null when the key is absent. The first pair wins if a key
  // is repeated.
  auto value_of = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : *found.txt) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  // Only the presence of "reconcile" counts here; its value is not looked at.
  if (!value_of("reconcile")) return std::nullopt;
  const std::string* callsign = value_of("callsign");
  DiscoveredStudio studio{callsign ? *callsign : "", "", found.instance_name};
  if (studio.callsign == own_callsign) return std::nullopt;
  // A colon occurs in the text of an IPv6 address but not in dotted IPv4. base_url joins address
  // and port without brackets, so it has room for the IPv4 form only.
  if (found.address.find(':') != std::string::npos) {
    spdlog::debug("mDNS browse (macos): peer resolved to IPv6 — skipping (IPv4 only) {} {}",
                  utils::log::kv("callsign", studio.callsign),
                  utils::log::kv("address", found.address));
    return std::nullopt;
  }
  studio.base_url = "http://" + found.address + ":" + std::to_string(found.port);
  return studio;
}

namespace imp {

Result<ServiceType> parse_service_type(std::string_view configured) {
  Labels labels = split_type(configured);
  if (labels.name.empty())
    return fail(ErrorKind::kInvalid,
                fmt::format("mdns.service_name '{}' has no service name", configured));
  if (!labels.protocol || labels.protocol->empty())
    return fail(ErrorKind::kInvalid,
                fmt::format("mdns.service_name '{}' has no protocol (_tcp/_udp)", configured));
  ServiceType type{labels.name, *labels.protocol};
  if (auto refused = label_refusal(type))
    return fail(ErrorKind::kInvalid,
                fmt::format("invalid mdns service type from '{}': {}", configured, *refused));
  return type;
}

}  // namespace imp
std::string advertised_host_name() {
  // The guard outlives the building of the returned copy, so a concurrent
  // note_advertised_host_name cannot change the string halfway through.
  std::lock_guard guard(advertised_host().lock);
  return advertised_host().name;
}

void note_advertised_host_name(std::string_view name) {
  std::lock_guard guard(advertised_host().lock);
  advertised_host().name = std::string(name);
}

}  // namespace voruduv_studio::mdns
