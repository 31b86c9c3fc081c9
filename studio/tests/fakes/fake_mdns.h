#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mdns/backend.h"

namespace voruduv_studio::testing {

// An in-memory DNS-SD service: what the studio publishes is visible to the test and to every
// browse of the same type; the test can announce peers of its own and make calls fail.
class FakeMdns final : public mdns::Backend, public std::enable_shared_from_this<FakeMdns> {
 public:
  std::string_view name() const override { return "fake"; }
  Result<std::unique_ptr<mdns::Publication>> publish(const mdns::ServiceSpec& spec) override;
  Result<std::unique_ptr<mdns::Browsing>> browse(const mdns::ServiceType& type,
                                                 mdns::FoundCallback found) override;

  // The services registered now, in registration order.
  std::vector<mdns::ServiceSpec> published() const;
  // How many registrations were ever taken.
  size_t registrations() const;
  // Waits until `test` holds for the registered services or `limit` has passed.
  bool wait_published(const std::function<bool(const std::vector<mdns::ServiceSpec>&)>& test,
                      std::chrono::milliseconds limit) const;

  // Delivers a found service, or a discovery error, to every running browse.
  void announce(Result<mdns::Resolved> found);
  size_t browses() const;

  // The next publish, browse or poll (of either kind) fails with `reason`.
  void refuse_next_publish(std::string reason);
  void refuse_next_browse(std::string reason);
  void fail_next_poll(std::string reason);

 private:
  friend class FakePublication;
  friend class FakeBrowsing;
  struct Published {
    int id;
    mdns::ServiceSpec spec;
  };
  struct Browser {
    int id;
    std::vector<Result<mdns::Resolved>> inbox;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Published> published_;  // guarded by mutex_
  std::vector<Browser> browsers_;     // guarded by mutex_
  size_t registrations_ = 0;          // guarded by mutex_
  int next_id_ = 0;                   // guarded by mutex_
  std::optional<std::string> refuse_publish_;  // guarded by mutex_
  std::optional<std::string> refuse_browse_;   // guarded by mutex_
  std::optional<std::string> fail_poll_;       // guarded by mutex_
};

}  // namespace voruduv_studio::testing
