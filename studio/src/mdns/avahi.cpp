// The DNS-SD back end on the Avahi client library, one simple poll per session.
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "mdns/backend.h"
#include "utils/log.h"

namespace voruduv_studio::mdns {

// Walks the list from its head without reversing it, so it suits resolved records; a list built by
// appending would come out backwards.
TxtList txt_in_wire_order(AvahiStringList* list) {
  TxtList txt;
  for (AvahiStringList* item = list; item; item = avahi_string_list_get_next(item)) {
    std::string_view text(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                          avahi_string_list_get_size(item));
    // A TXT record with no data is carried as one empty string, which must not turn into a pair
    // with an empty key.
    if (text.empty()) continue;
    // Only the first '=' separates, so "a=b=c" gives the key "a" and the value "b=c". A bare
    // "flag" and "flag=" both end as "flag" with an empty value.
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
      txt.emplace_back(std::string(text), "");
    } else {
      txt.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  return txt;
}

namespace {

using utils::log::kv;

constexpr const char* kBackendName = "avahi";
// How long a session waits for a daemon that is still announcing its own host name.
constexpr std::chrono::seconds kRunningWait{10};

std::string avahi_error(int code) {
  return avahi_strerror(code);
}


// One connection to the daemon with its own event loop.
class Session {
 public:
  // The session is on the heap before the client exists because Avahi keeps its address for
  // on_client, and moving the unique_ptr leaves that address unchanged. An early return is cleaned
  // up by the destructor, which skips whatever was not created.
  static Result<std::unique_ptr<Session>> open() {
    auto session = std::unique_ptr<Session>(new Session());
    session->poll_ = avahi_simple_poll_new();
    if (!session->poll_) return fail(ErrorKind::kInternal, "creating avahi poll");
    int error = 0;
    // Avahi may call on_client from inside this call, before client_ is assigned, so the callback
    // has to use its own client argument. Without the no-fail flag, an absent daemon is an error
    // here rather than something to wait for.
    session->client_ = avahi_client_new(avahi_simple_poll_get(session->poll_),
                                        static_cast<AvahiClientFlags>(0), &Session::on_client,
                                        session.get(), &error);
    if (!session->client_)
      return wrap(Error(ErrorKind::kUnavailable, avahi_error(error)), "connecting to avahi-daemon");
    return session;
  }

  // The client goes first because its watches and timeouts are registered with the poll.
  ~Session() {
    if (client_) avahi_client_free(client_);
    if (poll_) avahi_simple_poll_free(poll_);
  }

  AvahiClient* client() const { return client_; }

  // Runs one round of the event loop, waiting at most `budget`, and the Avahi callbacks run inside
  // it. An interrupted wait counts as success. Callbacks cannot return an error, so they leave it
  // in failure_, which is reported here after the round and is not cleared: later calls fail too.
  Status iterate(std::chrono::milliseconds budget) {
    if (avahi_simple_poll_iterate(poll_, static_cast<int>(budget.count())) < 0 && errno != EINTR)
      return fail(ErrorKind::kIo, fmt::format("avahi poll: {}", std::strerror(errno)));
    if (failure_) return fail(ErrorKind::kUnavailable, *failure_);
    return {};
  }

  // Waits until the daemon has its host name, which it needs before it takes a service.
  Status wait_running() {
    // A steady clock keeps the limit unaffected by changes to the system time. The limit is tested
    // between rounds of up to 100 ms, so the wait can run slightly over; a daemon that is already
    // running costs no round at all.
    const auto deadline = std::chrono::steady_clock::now() + kRunningWait;
    while (avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) {
      if (std::chrono::steady_clock::now() > deadline)
        return fail(ErrorKind::kUnavailable, "avahi-daemon is not running its host name");
      if (auto polled = iterate(std::chrono::milliseconds(100)); !polled) return polled;
    }
    return {};
  }

  // Called from inside `iterate` when the daemon's state changes.
  std::function<void(AvahiClientState)> on_state;

 private:
  Session() = default;

  static void on_client(AvahiClient* client, AvahiClientState state, void* self) {
    auto* session = static_cast<Session*>(self);
    // The daemon's name for the machine, renames included, is a name the studio answers to.
    if (state == AVAHI_CLIENT_S_RUNNING) {
      // Avahi can return null here, and then the name noted earlier stays.
      if (const char* host = avahi_client_get_host_name_fqdn(client))
        note_advertised_host_name(host);
    }
    if (state == AVAHI_CLIENT_FAILURE)
      session->failure_ = "avahi-daemon connection failed: " + avahi_error(avahi_client_errno(client));
    // Empty while the session opens and waits, since a publication sets it only once its group
    // exists.
    if (session->on_state) session->on_state(state);
  }

  AvahiSimplePoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::optional<std::string> failure_;
};

class AvahiPublication final : public Publication {
 public:
  // The order matters: the daemon must be running before it accepts a service, and the group must
  // exist before the state hook uses it. Success means that the daemon accepted the commit;
  // whether the name is free on the network is learnt later, in on_group, while the caller keeps
  // polling.
  static Result<std::unique_ptr<Publication>> create(const ServiceSpec& spec) {
    auto session = Session::open();
    if (!session) return std::unexpected(std::move(session.error()));
    auto publication = std::unique_ptr<AvahiPublication>(new AvahiPublication());
    publication->session_ = std::move(*session);
    publication->spec_ = spec;
    publication->name_ = spec.instance_name;
    if (auto running = publication->session_->wait_running(); !running)
      return std::unexpected(std::move(running.error()));
    publication->group_ = avahi_entry_group_new(publication->session_->client(),
                                                &AvahiPublication::on_group, publication.get());
    if (!publication->group_)
      return fail(ErrorKind::kUnavailable,
                  avahi_error(avahi_client_errno(publication->session_->client())));
    if (auto added = publication->add(); !added) return std::unexpected(std::move(added.error()));
    // The daemon renames the host and asks for the services again after a host-name conflict.
    publication->session_->on_state = [raw = publication.get()](AvahiClientState state) {
      // Resetting empties the group, which is what the branch below looks for. A host rename thus
      // goes collision or registering, reset, running, add. A group that still holds its service
      // when the daemon reports running is left alone, so nothing is added twice.
      if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
        avahi_entry_group_reset(raw->group_);
      } else if (state == AVAHI_CLIENT_S_RUNNING && avahi_entry_group_is_empty(raw->group_)) {
        // Registers under name_, so a service name changed by an earlier conflict survives a host
        // rename.
        if (auto added = raw->add(); !added)
          spdlog::warn("mDNS registration callback error: {}", added.error().message());
      }
    };
    return publication;
  }

  ~AvahiPublication() override {
    // Freeing the group withdraws the service before the connection goes.
    if (group_) avahi_entry_group_free(group_);
  }

  Status poll(std::chrono::milliseconds budget) override { return session_->iterate(budget); }

 private:
  AvahiPublication() = default;

  // Expects an empty group: create passes a new one, on_group resets it first and the state hook
  // checks that it is empty.
  Status add() {
    AvahiStringList* txt = nullptr;
    // Avahi keeps a list newest first and writes it back in insertion order.
    for (const auto& [key, value] : spec_.txt)
      txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    // For the name "http" and the protocol "tcp" this is "_http._tcp".
    const std::string type = spec_.type.text();
    // The unspecified interface and protocol announce the service on all that the daemon uses. The
    // null domain and host stand for the daemon's default domain and this machine's own host name.
    int added = avahi_entry_group_add_service_strlst(
        group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
        name_.c_str(), type.c_str(), nullptr, nullptr, spec_.port, txt);
    // Avahi does not take over the list, so it is freed before the result is looked at, on success
    // and failure alike.
    avahi_string_list_free(txt);
    if (added < 0) return fail(ErrorKind::kUnavailable, avahi_error(added));
    // Nothing is announced until the group is committed.
    if (int committed = avahi_entry_group_commit(group_); committed < 0)
      return fail(ErrorKind::kUnavailable, avahi_error(committed));
    return {};
  }

  // Runs inside Session::iterate, so on the polling thread; name_ and group_ need no lock.
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    auto* publication = static_cast<AvahiPublication*>(self);
    if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
      // Logs name_ rather than the requested name, as a conflict may have changed it.
      spdlog::info("mDNS service registered {} {} {}", kv("name", publication->name_),
                   kv("domain", "local"), kv("backend", kBackendName));
    } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Avahi derives the next candidate: "Studio" becomes "Studio #2", then "Studio #3". Each
      // further conflict comes back here and tries the next one. The text is Avahi's allocation,
      // hence the copy and avahi_free.
      char* other = avahi_alternative_service_name(publication->name_.c_str());
      publication->name_ = other;
      avahi_free(other);
      avahi_entry_group_reset(group);
      // add() works through group_, so it is set from the argument in case the callback runs
      // before avahi_entry_group_new has returned.
      publication->group_ = group;
      if (auto added = publication->add(); !added)
        spdlog::warn("mDNS registration callback error: {}", added.error().message());
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      spdlog::warn("mDNS registration callback error: {}",
                   avahi_error(avahi_client_errno(avahi_entry_group_get_client(group))));
    }
  }

  std::unique_ptr<Session> session_;
  ServiceSpec spec_;
  std::string name_;  // changes after a name conflict
  // Belongs to the session's client, so it must be freed while session_ is alive; the destructor
  // body runs before the members are destroyed.
  AvahiEntryGroup* group_ = nullptr;
};

class AvahiBrowsing final : public Browsing {
 public:
  // Unlike a publication, a browse does not wait for the running state, as it registers nothing
  // under the host name. The session and callback are stored before the browser is created, so
  // that its events find them in place.
  static Result<std::unique_ptr<Browsing>> create(const ServiceType& type, FoundCallback found) {
    auto session = Session::open();
    if (!session) return std::unexpected(std::move(session.error()));
    auto browsing = std::unique_ptr<AvahiBrowsing>(new AvahiBrowsing());
    browsing->session_ = std::move(*session);
    browsing->found_ = std::move(found);
    const std::string text = type.text();
    browsing->browser_ = avahi_service_browser_new(
        browsing->session_->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, text.c_str(), nullptr,
        static_cast<AvahiLookupFlags>(0), &AvahiBrowsing::on_browse, browsing.get());
    if (!browsing->browser_)
      return fail(ErrorKind::kUnavailable,
                  avahi_error(avahi_client_errno(browsing->session_->client())));
    return browsing;
  }

  // The browser is freed before session_ closes the client it belongs to. Resolvers still waiting
  // for an answer are released by Avahi together with the client.
  ~AvahiBrowsing() override {
    if (browser_) avahi_service_browser_free(browser_);
  }

  Status poll(std::chrono::milliseconds budget) override {
    if (auto polled = session_->iterate(budget); !polled) return polled;
    // Set by on_browse during the round above and kept, so a failed browser makes later polls fail
    // as well. Services resolved in that same round have already reached found_.
    if (failure_) return fail(ErrorKind::kUnavailable, *failure_);
    return {};
  }

 private:
  AvahiBrowsing() = default;

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type,
                        const char* domain, AvahiLookupResultFlags, void* self) {
    auto* browsing = static_cast<AvahiBrowsing*>(self);
    if (event == AVAHI_BROWSER_FAILURE) {
      browsing->failure_ = avahi_error(avahi_client_errno(browsing->session_->client()));
      return;
    }
    // Removals and the end-of-list events are ignored, so the caller hears of arrivals only. Avahi
    // reports a service per interface and protocol, so found_ can get the same instance more than
    // once.
    if (event != AVAHI_BROWSER_NEW) return;
    // An IPv4 address is asked for; a peer reachable only over IPv6 fails to resolve.
    if (!avahi_service_resolver_new(browsing->session_->client(), interface, protocol, name, type,
                                    domain, AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                    &AvahiBrowsing::on_resolve, browsing)) {
      // A service that cannot be looked up is passed on as one failed result and does not end the
      // browse.
      browsing->found_(fail(ErrorKind::kUnavailable,
                            avahi_error(avahi_client_errno(browsing->session_->client()))));
    }
  }

  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char*, const char*,
                         const char*, const AvahiAddress* address, uint16_t port,
                         AvahiStringList* txt, AvahiLookupResultFlags, void* self) {
    auto* browsing = static_cast<AvahiBrowsing*>(self);
    if (event == AVAHI_RESOLVER_FOUND) {
      // The size covers the longest IPv6 text with its terminator.
      char text[AVAHI_ADDRESS_STR_MAX] = {};
      avahi_address_snprint(text, sizeof text, address);
      Resolved found{name, text, port, std::nullopt};
      // A null list leaves txt absent, which keeps "no TXT record" apart from a record without
      // pairs.
      if (txt) found.txt = txt_in_wire_order(txt);
      browsing->found_(std::move(found));
    } else {
      browsing->found_(fail(ErrorKind::kUnavailable,
                            fmt::format("resolving '{}': {}", name,
                                        avahi_error(avahi_client_errno(
                                            avahi_service_resolver_get_client(resolver))))));
    }
    // A resolver left alive would go on reporting changes, so each is freed after its first
    // answer, found or failed. This stays last because the failure branch still asks the resolver
    // for its client.
    avahi_service_resolver_free(resolver);
  }

  std::unique_ptr<Session> session_;
  FoundCallback found_;
  AvahiServiceBrowser* browser_ = nullptr;
  std::optional<std::string> failure_;
};

class AvahiBackend final : public Backend {
 public:
  std::string_view name() const override { return kBackendName; }
  Result<std::unique_ptr<Publication>> publish(const ServiceSpec& spec) override {
    return AvahiPublication::create(spec);
  }
  Result<std::unique_ptr<Browsing>> browse(const ServiceType& type, FoundCallback found) override {
    return AvahiBrowsing::create(type, std::move(found));
  }
};

}  // namespace

// Makes no connection: an absent daemon shows up as an error from publish or browse.
std::shared_ptr<Backend> avahi_backend() {
  return std::make_shared<AvahiBackend>();
}

}  // namespace voruduv_studio::mdns
