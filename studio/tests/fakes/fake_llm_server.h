#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voruduv_studio::testing {

// A language-model server on 127.0.0.1 that records every request and answers from a queue of
// canned replies (the last one repeats). Any POST path is answered, so tests see the path sent.
class FakeLlmServer {
 public:
  struct Recorded {
    std::string path;
    std::multimap<std::string, std::string> headers;
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body;
    // Called before answering, on the server's thread; lets a test hold the reply.
    std::function<void()> before;
  };

  FakeLlmServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        Recorded r{req.path, {}, req.body};
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        requests_.push_back(std::move(r));
        if (!replies_.empty()) {
          reply = replies_.front();
          if (replies_.size() > 1) {
            replies_.pop_front();
          } else {
            last_served_ = true;
          }
        }
      }
      changed_.notify_all();
      if (reply.before) reply.before();
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    };
    server_.Post(R"(/.*)", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so a quick destructor could hang in join.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeLlmServer() {
    server_.stop();
    thread_.join();
  }
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Queues a reply. A last reply that has already been served stops repeating once another is
  // queued.
  void reply(Reply r) {
    std::lock_guard lock(mutex_);
    if (last_served_) replies_.clear();
    last_served_ = false;
    replies_.push_back(std::move(r));
  }
  void reply(int status, std::string body) { reply(Reply{status, std::move(body), {}}); }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until at least `n` requests arrived, or the deadline passed.
  bool wait_for_requests(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= n; });
  }

  // Ollama-style and OpenAI-style reply bodies carrying `content`.
  static std::string ollama_reply(const std::string& content);
  static std::string openai_reply(const std::string& content);

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Recorded> requests_;
  std::deque<Reply> replies_;
  bool last_served_ = false;
};

}  // namespace voruduv_studio::testing
