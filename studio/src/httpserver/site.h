#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

// The studio's edge against other sites: who a request says it is for, where a browser sent it
// from, and what the studio's pages allow a browser to load. Together they keep a page of another
// site, or a name rebound to the studio's address, from acting as the owner's own pages.
namespace voruduv_studio::httpserver::site {

// The machine's host name as the kernel has it; empty when it cannot be read.
std::string machine_host_name();

// The names, besides address literals and "localhost", by which the studio is asked for.
struct StudioNames {
  std::string machine;                  // the machine's host name, perhaps dotted ("box.fritz.box")
  std::string advertised;               // the name mDNS registered for it, renames included
  std::span<const std::string> listed;  // the names the owner lists in `host_names`
};

// Whether a Host value is well formed as far as the studio reads it: a port, when one is given,
// is decimal and at most 65535. Anything else is a bad request, whatever name it gives.
bool is_host_value(std::string_view host);

// Whether a Host value names this studio, with or without a port: an IPv4 literal, a bracketed
// IPv6 literal, "localhost", the machine's host name, that name or its first label under
// ".local" (what mDNS answers for it), the advertised name, or a listed name. Names compare
// without regard to case and may end in one dot. Any other name may be one that a stranger's
// DNS points at the studio, which must not lend that name the studio's origin.
bool names_studio(std::string_view host, const StudioNames& names);

// Whether a browser sent the request from a page that is not the studio's own: "Sec-Fetch-Site:
// cross-site", or an "Origin" other than "http://" and the request's Host ("null" included, and
// any Origin without a Host). A request without either header comes from no page, and passes.
bool is_cross_site(const std::optional<std::string>& origin, const std::optional<std::string>& host,
                   const std::optional<std::string>& fetch_site);

// Whether a "Referer" names a page of another origin than the request's Host. Browsers send no
// fetch metadata to a plain-http address on the network, only this (which a page may suppress),
// and a followed link carries it as much as an image does, so it marks, but cannot refuse.
bool referred_from_elsewhere(const std::optional<std::string>& referer,
                             const std::optional<std::string>& host);

// Whether "Sec-Fetch-Mode" says the browser is navigating to the URL (a link followed, a
// location typed) rather than fetching it for a page.
bool is_navigation(const std::optional<std::string>& fetch_mode);

// The Content-Security-Policy of the studio's pages: scripts, styles, fonts, images, media and
// requests from the studio only, no plugins, no framing. `script_nonce` admits the one inline
// script that carries it (the page's token); without one no inline script runs.
std::string page_policy(std::optional<std::string_view> script_nonce);

}  // namespace voruduv_studio::httpserver::site
