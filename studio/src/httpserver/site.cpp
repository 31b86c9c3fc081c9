/*
 * Judges request headers by their text alone and builds the policy header for pages; nothing is
 * kept between calls. One check looks only at the port of a Host, and another splits the same
 * value again to decide whether its name is the studio's. The Origin and Referer checks compare
 * against whatever Host the request gave, so a rebound name would agree with itself there: they
 * mean something only for a Host that names_studio has accepted.
 */
#include "httpserver/site.h"

#include <unistd.h>

#include <array>

#include "httpserver/ip_addr.h"
#include "utils/text.h"

namespace voruduv_studio::httpserver::site {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return utils::text::ascii_lower(a) == utils::text::ascii_lower(b);
}

// Five digits at most keep the sum at 99999 or below, so it cannot overflow before the range test:
// "65535" passes, "65536" does not, and "00080" reads as 80.
bool is_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// What follows the host itself: ":port", or nothing.
std::string_view port_part(std::string_view host) {
  // The colons inside a bracketed literal are not port separators, so the search starts after the
  // bracket. An unclosed bracket yields no port and passes is_host_value; names_studio turns it
  // down.
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    return close == std::string_view::npos ? std::string_view() : host.substr(close + 1);
  }
  size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : host.substr(colon);
}

std::string_view without_root_dot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

}  // namespace

std::string machine_host_name() {
  // Zero-filled and offered one byte short, so the name stays terminated even if it is cut.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return std::string(name.data());
}

bool is_host_value(std::string_view host) {
  std::string_view port = port_part(host);
  // "host:" names the default port.
  return port.size() <= 1 || is_port(port.substr(1));
}

bool names_studio(std::string_view host, const StudioNames& names) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
    auto literal = IpAddr::parse(host.substr(1, close - 1));
    return literal && !literal->is_v4();
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!is_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  // Any IPv4 literal passes, not just the studio's own address, since no DNS answer stands behind
  // a literal. An IPv6 literal without brackets is refused.
  if (auto literal = IpAddr::parse(host)) return literal->is_v4();
  host = without_root_dot(host);
  if (host.empty()) return false;
  if (iequals(host, "localhost")) return true;
  const auto is = [host](std::string_view name) {
    name = without_root_dot(name);
    return !name.empty() && iequals(host, name);
  };
  constexpr std::string_view kLocal = ".local";
  // The size test comes first and keeps both substr calls in range: "box.local" is 9 characters, 3
  // for "box" and 6 for ".local".
  const auto under_local = [&](std::string_view name) {
    return !name.empty() && host.size() == name.size() + kLocal.size() &&
           iequals(host.substr(0, name.size()), name) && iequals(host.substr(name.size()), kLocal);
  };
  const std::string_view machine = names.machine;
  if (is(machine) || under_local(machine)) return true;
  // mDNS advertises a dotted host name by its first label.
  if (under_local(machine.substr(0, machine.find('.')))) return true;
  if (is(names.advertised)) return true;
  for (const std::string& listed : names.listed) {
    if (is(listed)) return true;
  }
  return false;
}

bool is_cross_site(const std::optional<std::string>& origin, const std::optional<std::string>& host,
                   const std::optional<std::string>& fetch_site) {
  if (fetch_site && iequals(*fetch_site, "cross-site")) return true;
  if (!origin) return false;
  // The comparison is textual, port included, so an https Origin never matches.
  return !host || !iequals(*origin, "http://" + *host);
}

bool referred_from_elsewhere(const std::optional<std::string>& referer,
                             const std::optional<std::string>& host) {
  if (!referer) return false;
  if (!host) return true;
  const std::string own = "http://" + *host;
  if (referer->size() < own.size() ||
      !iequals(std::string_view(*referer).substr(0, own.size()), own)) {
    return true;
  }
  return referer->size() > own.size() && (*referer)[own.size()] != '/';
}

bool is_navigation(const std::optional<std::string>& fetch_mode) {
  return fetch_mode && iequals(*fetch_mode, "navigate");
}

std::string page_policy(std::optional<std::string_view> script_nonce) {
  std::string scripts = "'self'";
  // The nonce goes in verbatim, so it must hold no quote, space or semicolon.
  if (script_nonce) scripts += " 'nonce-" + std::string(*script_nonce) + "'";
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self'; object-src 'none'; base-uri 'none'; "
         "form-action 'self'; frame-ancestors 'none'";
}

}  // namespace voruduv_studio::httpserver::site
