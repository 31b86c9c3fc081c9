// A studio found by browsing the LAN: the bytes are its resolved address (one line), then the
// TXT record's data as it comes off the wire (length-prefixed strings). The record is read into
// pairs as the browse does and judged as a peer. Every pair is one of the record's strings; a
// listed peer has a "reconcile" key, is not us, has an IPv4 base URL and
// is listed as JSON that reads back.
#include <avahi-common/strlst.h>
#include <spdlog/spdlog.h>

#include <string>

#include "input.h"
#include "mdns/backend.h"
#include "mdns/mdns.h"
#include "utils/json.h"

using namespace voruduv_studio::mdns;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrelle_fuzz::Input in(data, size);
  const uint16_t port = static_cast<uint16_t>(in.byte() << 8 | in.byte());
  Resolved found{"fuzz studio", std::string(in.line()), port, std::nullopt};
  const std::string_view record = in.rest();
  AvahiStringList* list = nullptr;
  if (avahi_string_list_parse(record.data(), record.size(), &list) != 0) return 0;
  found.txt = txt_in_wire_order(list);

  size_t strings = 0;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    if (avahi_string_list_get_size(item) > 0) ++strings;
  }
  FUZZ_CHECK(found.txt->size() == strings);
  for (const auto& [key, value] : *found.txt) {
    FUZZ_CHECK(key.find('=') == std::string::npos);
    FUZZ_CHECK(key.size() + value.size() < 256);
  }
  avahi_string_list_free(list);

  bool has_reconcile = false;
  for (const auto& pair : *found.txt) has_reconcile = has_reconcile || pair.first == "reconcile";
  static const std::string own = "us";
  auto peer = accept_peer(found, own);
  if (!peer) return 0;
  FUZZ_CHECK(has_reconcile);
  FUZZ_CHECK(peer->callsign != own);
  FUZZ_CHECK(peer->base_url == "http://" + found.address + ":" + std::to_string(port));
  FUZZ_CHECK(found.address.find(':') == std::string::npos);
  namespace json = voruduv_studio::utils::json;
  FUZZ_CHECK(json::parse(json::dump(to_json(*peer))).has_value());
  return 0;
}
