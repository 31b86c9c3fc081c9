// The registration and browse threads and the live switch of the advertisement.
#include <chrono>
#include <future>
#include <system_error>

#include <pthread.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "mdns/mdns.h"
#include "utils/log.h"

namespace voruduv_studio::mdns {
namespace {

using utils::log::kv;

// Both event loops wait at most this long, so a stop is seen within it.
constexpr std::chrono::milliseconds kPollBudget{200};

void name_thread(const char* name) {
  // The kernel keeps 15 bytes of a thread's name.
  std::string shortened(std::string_view(name).substr(0, 15));
  // "mdns-browse-zeroconf" is cut to "mdns-browse-zer", while "mdns-zeroconf" fits whole. Linux
  // rejects a longer name outright instead of shortening it, so without the cut the thread would
  // keep its old name.
  pthread_setname_np(pthread_self(), shortened.c_str());
}

// Leaves out the pairs the record cannot hold, each logged with its key.
TxtList insertable(const TxtList& txt) {
  TxtList kept;
  for (const auto& [key, value] : txt) {
    if (auto refused = txt_pair_refusal(key, value)) {
      spdlog::warn("mDNS TXT insert failed: {} {}", *refused, kv("key", key));
      continue;
    }
    kept.emplace_back(key, value);
  }
  return kept;
}

// The registration thread: reports once on `ready` (none for success), then keeps the
// publication until `stop` is set or its event loop fails.
void register_and_poll(std::shared_ptr<Backend> backend, ServiceSpec spec,
                       std::shared_ptr<std::atomic<bool>> stop,
                       std::promise<std::optional<std::string>> ready) {
  name_thread("mdns-zeroconf");
  // Filtered before publishing, so one pair that does not fit costs only itself and not the whole
  // registration.
  spec.txt = insertable(spec.txt);
  auto publication = backend->publish(spec);
  if (!publication) {
    // start is blocked on this promise, so each path has to set it, and only once: a second
    // set_value would throw. The text becomes part of the error that start returns.
    ready.set_value(publication.error().message());
    return;
  }
  ready.set_value(std::nullopt);
  while (!stop->load()) {
    if (auto polled = (*publication)->poll(kPollBudget); !polled) {
      spdlog::warn("mDNS event loop poll error: {}", polled.error().message());
      break;
    }
  }
  // Lets go of the publication on this thread, before it ends, so a join in ~MdnsHandle returns
  // only after the publication has been released.
  publication->reset();
}

void browse_and_poll(std::shared_ptr<Backend> backend, ServiceType type, std::string own,
                     std::shared_ptr<DiscoveredStudios> list,
                     std::shared_ptr<std::atomic<bool>> stop) {
  name_thread("mdns-browse-zeroconf");
  // Holds its own copies of the callsign and the list pointer, so it does not depend on this
  // function's parameters. An error concerns one result only: it is logged and browsing goes on.
  auto on_found = [own, list](Result<Resolved> found) {
    if (!found) {
      spdlog::warn("mDNS browse callback error: {}", found.error().message());
      return;
    }
    auto studio = accept_peer(*found, own);
    if (!studio) return;
    spdlog::info("mDNS browse: discovered peer studio {} {}", kv("callsign", studio->callsign),
                 kv("base_url", studio->base_url));
    list->record(std::move(*studio));
  };
  auto browsing = backend->browse(type, on_found);
  if (!browsing) {
    spdlog::warn("mDNS browse (macos): browse_services failed: {}", browsing.error().message());
    return;
  }
  while (!stop->load()) {
    if (auto polled = (*browsing)->poll(kPollBudget); !polled) {
      spdlog::warn("mDNS browse (macos): poll error: {}", polled.error().message());
      return;
    }
  }
}

}  // namespace

namespace imp {

MdnsHandle::MdnsHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

MdnsHandle::~MdnsHandle() {
  // The flag has to be set before the join, because the polling loop ends only on the flag or on a
  // poll error. The other way round, the join could wait forever.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<MdnsHandle>> start(std::shared_ptr<Backend> backend,
                                          const AdvertiseParams& params) {
  // The type is checked before a thread exists, so a bad service name returns with nothing to
  // clean up.
  auto type = parse_service_type(params.service_name);
  if (!type) return std::unexpected(std::move(type.error()));
  ServiceSpec spec{*type, params.instance_name, params.http_port, build_properties(params)};

  // Shared by the handle and the thread, so the flag stays valid for whichever of them lets go
  // last.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::optional<std::string>> ready;
  auto reported = ready.get_future();
  std::thread thread;
  try {
    thread = std::thread(register_and_poll, backend, std::move(spec), stop, std::move(ready));
  } catch (const std::system_error& e) {
    return wrap(Error(ErrorKind::kUnavailable, e.what()), "spawning mdns-zeroconf thread");
  }
  std::optional<std::string> refused;
  try {
    // Waits until register_and_poll has reported. If the promise is destroyed without a value, get
    // throws future_error instead of blocking forever.
    refused = reported.get();
  } catch (const std::future_error&) {
    thread.join();
    return fail(ErrorKind::kUnavailable, "mdns-zeroconf thread exited before reporting readiness");
  }
  if (refused) {
    // The thread returns right after reporting a refusal, so this join is short. It cannot be left
    // out: destroying a joinable std::thread ends the process.
    thread.join();
    return fail(ErrorKind::kUnavailable,
                fmt::format("registering mDNS service via zeroconf: {}", *refused));
  }
  spdlog::info("mDNS service registering via system mDNSResponder {} {} {} {}",
               kv("service", params.service_name), kv("instance", params.instance_name),
               kv("port", params.http_port), kv("backend", backend->name()));
  return std::make_unique<MdnsHandle>(std::move(stop), std::move(thread));
}

}  // namespace imp

BrowseTask::BrowseTask(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
    : stop_(std::move(stop)), thread_(std::move(thread)) {}

BrowseTask::~BrowseTask() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<BrowseTask> start_browse(std::shared_ptr<Backend> backend,
                                         const config::Config& config, std::string studio_id,
                                         std::optional<std::string> studio_pubkey,
                                         std::shared_ptr<DiscoveredStudios> found) {
  // Null stands for "not browsing" in three cases: switched off, type refused, or no thread. None
  // of them reaches the caller as an error.
  if (!config.mdns.enabled) return nullptr;
  auto type = parse_browse_type(config.mdns.service_name);
  if (!type) {
    spdlog::warn("mDNS browse (macos): invalid service type: {}", type.error().message());
    return nullptr;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    // The callsign is worked out here, on the calling thread, and handed over as a plain string.
    // `stop` is copied into the thread, which leaves the original free to be moved into the task
    // below.
    std::thread thread(browse_and_poll, std::move(backend), std::move(*type),
                       own_callsign(studio_pubkey, studio_id), std::move(found), stop);
    return std::make_unique<BrowseTask>(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    spdlog::warn("mDNS browse: spawning mdns-browse-zeroconf thread: {}", e.what());
    return nullptr;
  }
}

// All state moves into the thread's own arguments. run is static and gets the stop token first, so
// it does not touch the ControlTask object.
ControlTask::ControlTask(std::shared_ptr<Backend> backend, AdvertiseParams params,
                         std::unique_ptr<imp::MdnsHandle> initial, config::MdnsControlRx receiver)
    : thread_(&ControlTask::run, std::move(backend), std::move(params), std::move(initial),
              std::move(receiver)) {}

// `handle` is the whole state: set means advertising, null means not. An empty receive ends the
// loop, and the handle is then destroyed with the other parameters, which withdraws a running
// advertisement.
void ControlTask::run(std::stop_token stop, std::shared_ptr<Backend> backend,
                      AdvertiseParams params, std::unique_ptr<imp::MdnsHandle> handle,
                      config::MdnsControlRx receiver) {
  while (auto message = receiver.receive(stop)) {
    if (*message == config::MdnsControl::kEnable) {
      // Enabling twice is harmless: without this test a second registration would start beside the
      // first. After a failed start the handle is still null, so the next enable tries again.
      if (handle) continue;
      auto started = imp::start(backend, params);
      if (started) {
        handle = std::move(*started);
        spdlog::info("mDNS enabled live");
      } else {
        spdlog::warn("mDNS live-enable failed {}", kv("error", started.error().message()));
      }
    } else {
      // Blocks until the registration thread has been joined, so an enable that follows at once
      // starts after the old publication is gone. With no handle it does nothing.
      handle.reset();
      spdlog::info("mDNS disabled live");
    }
  }
}

}  // namespace voruduv_studio::mdns
