#pragma once

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voruduv_studio::testing {

// A model hub on 127.0.0.1 serving one file at every path, each request answered by the next
// scripted behaviour (the last one repeats). Records the Range header of every request.
class FakeModelHub {
 public:
  enum class Mode {
    kRanges,      // 206 for "bytes=N-", else 200 with the whole file
    kIgnoreRange, // always 200 with the whole file
    kNotFound,    // 404
    kCut,         // the length of a whole reply, then the connection drops after `at` bytes
    kComplete,    // 416 with "Content-Range: bytes */<size>"
    kStall,       // sends `at` bytes, then nothing until the hub stops
    kNoLength,    // 200, chunked, without Content-Length
    kHold,        // sends `at` bytes, then the rest once `release` is called
  };
  struct Behaviour {
    Mode mode = Mode::kRanges;
    size_t at = 0;  // kCut, kStall, kHold: bytes of the file sent before the cut or the pause
  };

  explicit FakeModelHub(std::string file) : file_(std::move(file)) {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      answer(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeModelHub() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  FakeModelHub(const FakeModelHub&) = delete;
  FakeModelHub& operator=(const FakeModelHub&) = delete;

  std::string url(const std::string& path = "/model.bin") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void script(std::vector<Behaviour> behaviours) {
    std::lock_guard lock(mutex_);
    script_.assign(behaviours.begin(), behaviours.end());
  }
  void release() { released_ = true; }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // The Range header of each request so far ("" when none was sent).
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }
  bool wait_for_requests(size_t n, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return ranges_.size() >= n; });
  }

 private:
  Behaviour next(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    ranges_.push_back(req.get_header_value("Range"));
    paths_.push_back(req.path);
    changed_.notify_all();
    Behaviour b = script_.empty() ? Behaviour{} : script_.front();
    if (script_.size() > 1) script_.pop_front();
    return b;
  }

  static size_t range_start(const httplib::Request& req) {
    std::string range = req.get_header_value("Range");
    if (!range.starts_with("bytes=") || !range.ends_with("-")) return 0;
    return std::stoul(range.substr(6, range.size() - 7));
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    // The framework slices replies by the parsed Range itself; every reply here is built whole.
    const_cast<httplib::Request&>(req).ranges.clear();
    Behaviour b = next(req);
    switch (b.mode) {
      case Mode::kNotFound:
        res.status = 404;
        res.set_content("no such model", "text/plain");
        return;
      case Mode::kComplete:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(file_.size()));
        return;
      case Mode::kNoLength:
        res.set_chunked_content_provider("application/octet-stream",
                                         [this](size_t offset, httplib::DataSink& sink) {
                                           size_t n = std::min<size_t>(4096, file_.size() - offset);
                                           if (n > 0) sink.write(file_.data() + offset, n);
                                           if (offset + n == file_.size()) sink.done();
                                           return true;
                                         });
        return;
      case Mode::kCut:
      case Mode::kStall:
      case Mode::kRanges:
      case Mode::kIgnoreRange:
      case Mode::kHold:
        break;
    }
    size_t start = b.mode == Mode::kRanges ? range_start(req) : 0;
    if (start > 0) {
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                          std::to_string(file_.size() - 1) + "/" +
                                          std::to_string(file_.size()));
    }
    size_t limit = (b.mode == Mode::kCut || b.mode == Mode::kStall) ? b.at : file_.size();
    res.set_content_provider(
        file_.size() - start, "application/octet-stream",
        [this, start, limit, mode = b.mode, hold = b.at](size_t offset, size_t length,
                                                         httplib::DataSink& sink) {
          size_t at = start + offset;
          if (mode == Mode::kHold && at >= hold) {
            while (!released_ && !stopping_)
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (at >= limit) {
            if (mode == Mode::kStall) {
              while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return false;  // drops the connection
          }
          size_t end = mode == Mode::kHold && at < hold ? hold : limit;
          size_t n = std::min({length, end - at, size_t{16384}});
          sink.write(file_.data() + at, n);
          return true;
        });
  }

  const std::string file_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Behaviour> script_;
  std::vector<std::string> ranges_;
  std::vector<std::string> paths_;
};

}  // namespace voruduv_studio::testing
