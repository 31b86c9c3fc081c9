#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "utils/error.h"
#include "utils/json.h"

// The small window-shell layer the desktop shell is built on: a main-thread queue, a worker
// pool, typed managed state, and windows whose pages reach the shell only through a page API
// that lives in the shell's own script world.
namespace voruduv_shell::window_shell {

// Name of the isolated script world that holds the page API and the capture overlay. Scripts of
// the studio's pages run in the main world and cannot see into it.
inline constexpr const char* kShellWorld = "voruduv-shell";

// Runs `task` on the GTK main thread; tasks run in the order they were posted. Safe from any
// thread, also before the main loop runs (tasks then wait for it).
void post_to_main(std::function<void()> task);

// A fixed set of threads running submitted tasks, first in first out. The destructor finishes
// the queued tasks and joins the threads.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void submit(std::function<void()> task);

 private:
  void run(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> tasks_;
  // Declared last so the threads stop before the queue goes.
  std::vector<std::jthread> threads_;
};

// Values registered once and looked up by type from any handler.
class ManagedState {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  // None when nothing of that type was registered.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto found = values_.find(std::type_index(typeid(T)));
    if (found == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// Answers one page command exactly once, from any thread: a JSON value, or an error text that
// rejects the page's promise.
class Reply {
 public:
  explicit Reply(std::function<void(voruduv_studio::Result<std::string>)> send)
      : send_(std::move(send)) {}
  void resolve(std::string json) const { send_(std::move(json)); }
  void reject(std::string message) const {
    send_(voruduv_studio::fail(voruduv_studio::ErrorKind::kInvalid, std::move(message)));
  }

 private:
  std::function<void(voruduv_studio::Result<std::string>)> send_;
};

// Decides whether a window's page may call a command: the window's label, the page's current
// URI and the command name.
using CommandGate =
    std::function<bool(const std::string& label, const std::string& uri, const std::string& cmd)>;
// Runs an admitted command; called on the main thread, must not block it.
using CommandHandler = std::function<void(const std::string& command, Reply reply)>;

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;
  int width = 800;
  int height = 600;
  // Runs in the shell's world before each document's own scripts.
  std::string init_script;
  // Shown above the page, when given.
  GtkWidget* menu_bar = nullptr;
};

struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkAccelGroup* accelerators = nullptr;
};

// The windows and their page API. Main thread only, unless said otherwise.
class WindowShell {
 public:
  WindowShell(CommandGate gate, CommandHandler handler);
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  voruduv_studio::Result<Window*> create_window(const WindowOptions& options);
  Window* find(const std::string& label);

  // Sends an application event with a JSON payload to every page of every window. Safe from any
  // thread: it is carried out on the main thread, after what was posted before it.
  void emit(const std::string& event, const voruduv_studio::utils::json::Json& payload);

  ManagedState& state() { return state_; }

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self);
  void dispatch(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);

  CommandGate gate_;
  CommandHandler handler_;
  ManagedState state_;
  std::vector<std::unique_ptr<Window>> windows_;
};

// The page API installed in the shell's world: window.__VORUDUV__.invoke(command) and
// window.__VORUDUV__.listen(event, callback). Exposed for tests.
const std::string& page_api_script();

// The main-world marker that tells the studio's pages they are shown inside the shell.
const std::string& marker_script();

}  // namespace voruduv_shell::window_shell
