#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voruduv_shell::testing {

// A raw HTTP/1.1 listener on 127.0.0.1 that keeps every request's bytes and answers each with
// the status set in `status` (202 unless changed). Stands in for the studio's /upload.
class FakeStudio {
 public:
  // On `port`, or on a free one for 0.
  explicit FakeStudio(uint16_t port = 0);
  FakeStudio(const FakeStudio&) = delete;
  FakeStudio& operator=(const FakeStudio&) = delete;
  ~FakeStudio();

  uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;

  std::atomic<int> status{202};

 private:
  void serve(std::stop_token stop);

  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;  // guarded by mutex_
  std::jthread thread_;
};

}  // namespace voruduv_shell::testing
