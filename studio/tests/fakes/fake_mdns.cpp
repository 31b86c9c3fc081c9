/*
 * Simulates service discovery in memory, with one mutex and one condition variable shared by the
 * fake and the handles it gives out. Publishing or announcing puts results in the inbox of each
 * running browse, and they reach the callback when that browse is next polled, on the polling
 * thread. Handles refer to their record by id and remove it when destroyed. They also hold a
 * shared_ptr to the fake, which must therefore itself be owned by a shared_ptr.
 */
#include "fakes/fake_mdns.h"

#include <algorithm>

namespace voruduv_studio::testing {

// Each publication is announced to the fake's browses as a peer at 192.0.2.1 would be.
class FakePublication final : public mdns::Publication {
 public:
  FakePublication(std::shared_ptr<FakeMdns> fake, int id) : fake_(std::move(fake)), id_(id) {}
  ~FakePublication() override {
    std::lock_guard lock(fake_->mutex_);
    // Withdrawal is visible through published(), and the notify wakes a test blocked in
    // wait_published(). Browses are not told that the service went.
    std::erase_if(fake_->published_, [&](const FakeMdns::Published& p) { return p.id == id_; });
    fake_->changed_.notify_all();
  }
  Status poll(std::chrono::milliseconds budget) override {
    std::unique_lock lock(fake_->mutex_);
    // There is no predicate, so any notification, or a spurious wakeup, ends the wait before the
    // budget is used up; that still counts as success.
    fake_->changed_.wait_for(lock, budget);
    // The exchange empties the optional, so one fail_next_poll() fails one poll, whichever handle
    // gets there first.
    if (fake_->fail_poll_) return fail(ErrorKind::kIo, *std::exchange(fake_->fail_poll_, {}));
    return {};
  }

 private:
  std::shared_ptr<FakeMdns> fake_;
  int id_;
};

class FakeBrowsing final : public mdns::Browsing {
 public:
  FakeBrowsing(std::shared_ptr<FakeMdns> fake, int id, mdns::FoundCallback found)
      : fake_(std::move(fake)), id_(id), found_(std::move(found)) {}
  ~FakeBrowsing() override {
    std::lock_guard lock(fake_->mutex_);
    std::erase_if(fake_->browsers_, [&](const FakeMdns::Browser& b) { return b.id == id_; });
  }
  Status poll(std::chrono::milliseconds budget) override {
    std::vector<Result<mdns::Resolved>> inbox;
    {
      std::unique_lock lock(fake_->mutex_);
      // Looked up afresh at each use because the wait releases the mutex, and another thread may
      // then add or remove browsers and move the vector's elements. The record is there as long as
      // this object lives, since its destructor is what erases it.
      auto mine = [&] {
        return std::find_if(fake_->browsers_.begin(), fake_->browsers_.end(),
                            [&](const FakeMdns::Browser& b) { return b.id == id_; });
      };
      fake_->changed_.wait_for(lock, budget, [&] { return !mine()->inbox.empty(); });
      inbox = std::exchange(mine()->inbox, {});
      if (fake_->fail_poll_) return fail(ErrorKind::kIo, *std::exchange(fake_->fail_poll_, {}));
    }
    // Runs after the lock is released, so a callback may call back into the fake; the mutex is not
    // recursive and would deadlock otherwise.
    for (auto& found : inbox) found_(std::move(found));
    return {};
  }

 private:
  std::shared_ptr<FakeMdns> fake_;
  int id_;
  mdns::FoundCallback found_;
};

Result<std::unique_ptr<mdns::Publication>> FakeMdns::publish(const mdns::ServiceSpec& spec) {
  std::lock_guard lock(mutex_);
  // Checked before anything is recorded, so a refused publish uses no id and does not raise
  // registrations().
  if (refuse_publish_) return fail(ErrorKind::kUnavailable, *std::exchange(refuse_publish_, {}));
  const int id = next_id_++;
  published_.push_back({id, spec});
  ++registrations_;
  mdns::Resolved as_seen{spec.instance_name, "192.0.2.1", spec.port, spec.txt};
  for (Browser& browser : browsers_) browser.inbox.push_back(as_seen);
  changed_.notify_all();
  return std::make_unique<FakePublication>(shared_from_this(), id);
}

Result<std::unique_ptr<mdns::Browsing>> FakeMdns::browse(const mdns::ServiceType&,
                                                         mdns::FoundCallback found) {
  std::lock_guard lock(mutex_);
  if (refuse_browse_) return fail(ErrorKind::kUnavailable, *std::exchange(refuse_browse_, {}));
  const int id = next_id_++;
  Browser browser{id, {}};
  // Replays what is already published, while publish() feeds the browses already running, so a
  // browse sees a service whichever of the two came first.
  for (const Published& p : published_)
    browser.inbox.push_back(mdns::Resolved{p.spec.instance_name, "192.0.2.1", p.spec.port, p.spec.txt});
  browsers_.push_back(std::move(browser));
  changed_.notify_all();
  return std::make_unique<FakeBrowsing>(shared_from_this(), id, std::move(found));
}

std::vector<mdns::ServiceSpec> FakeMdns::published() const {
  std::lock_guard lock(mutex_);
  std::vector<mdns::ServiceSpec> specs;
  for (const Published& p : published_) specs.push_back(p.spec);
  return specs;
}

size_t FakeMdns::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

bool FakeMdns::wait_published(
    const std::function<bool(const std::vector<mdns::ServiceSpec>&)>& test,
    std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The test runs with the mutex held, once before any waiting and again after each wakeup. It
  // must judge by the list it is given, because calling published() from inside would deadlock.
  return changed_.wait_for(lock, limit, [&] {
    std::vector<mdns::ServiceSpec> specs;
    for (const Published& p : published_) specs.push_back(p.spec);
    return test(specs);
  });
}

void FakeMdns::announce(Result<mdns::Resolved> found) {
  std::lock_guard lock(mutex_);
  // Reaches the browses running at this moment; an announcement made before browse() is not kept
  // for it.
  for (Browser& browser : browsers_) browser.inbox.push_back(found);
  changed_.notify_all();
}

void FakeMdns::refuse_next_publish(std::string reason) {
  std::lock_guard lock(mutex_);
  refuse_publish_ = std::move(reason);
}

void FakeMdns::refuse_next_browse(std::string reason) {
  std::lock_guard lock(mutex_);
  refuse_browse_ = std::move(reason);
}

void FakeMdns::fail_next_poll(std::string reason) {
  std::lock_guard lock(mutex_);
  fail_poll_ = std::move(reason);
  changed_.notify_all();
}

size_t FakeMdns::browses() const {
  std::lock_guard lock(mutex_);
  return browsers_.size();
}

}  // namespace voruduv_studio::testing
