#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

struct AvahiStringList;

namespace voruduv_studio::mdns {

// TXT pairs in the order they go into the record.
using TxtList = std::vector<std::pair<std::string, std::string>>;

// A DNS-SD service type reduced to its two labels, without their leading underscores.
struct ServiceType {
  std::string name;
  std::string protocol;

  // "_name._protocol", as registered and browsed.
  std::string text() const { return "_" + name + "._" + protocol; }
};

// What a registration carries.
struct ServiceSpec {
  ServiceType type;
  std::string instance_name;
  uint16_t port = 0;
  TxtList txt;
};

// One service found by browsing and resolved.
struct Resolved {
  std::string instance_name;
  std::string address;         // as the resolver gave it; IPv6 texts contain a colon
  uint16_t port = 0;
  std::optional<TxtList> txt;  // none when the service has no TXT record
};

// A registered service. Destroying it withdraws the service. Used only by the thread that made it.
class Publication {
 public:
  virtual ~Publication() = default;
  // Processes the DNS-SD events for at most `budget`; a failure ends the advertisement.
  virtual Status poll(std::chrono::milliseconds budget) = 0;
};

// A running browse. Used only by the thread that made it; `found` runs inside `poll`.
class Browsing {
 public:
  virtual ~Browsing() = default;
  virtual Status poll(std::chrono::milliseconds budget) = 0;
};

using FoundCallback = std::function<void(Result<Resolved>)>;

// The system's DNS-SD service. Each call opens its own session, so the advertisement and the
// browse never share one.
class Backend {
 public:
  virtual ~Backend() = default;
  // The log's "backend" field.
  virtual std::string_view name() const = 0;
  // Registers the service; returns once the DNS-SD service has taken or refused it.
  virtual Result<std::unique_ptr<Publication>> publish(const ServiceSpec& spec) = 0;
  virtual Result<std::unique_ptr<Browsing>> browse(const ServiceType& type, FoundCallback found) = 0;
};

// The host name the DNS-SD service answers for this machine, as it last reported it:
// "box.local", or "box-2.local" after another machine on the network took "box". Empty until a
// session has learnt it. Safe from any thread.
std::string advertised_host_name();
// A back end reports the host name here whenever the DNS-SD service tells it.
void note_advertised_host_name(std::string_view name);

// The Avahi client back end: needs avahi-daemon on the system D-Bus at run time.
std::shared_ptr<Backend> avahi_backend();

// A resolved TXT record as pairs in its order on the wire (a resolved record's list holds its
// strings so, unlike one built by appending). A string without '=' is a key with no value.
TxtList txt_in_wire_order(AvahiStringList* list);

}  // namespace voruduv_studio::mdns
