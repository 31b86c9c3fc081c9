/*
 * Hosts the web view windows and carries calls between their pages and the program. A page's
 * invoke arrives in on_message and goes to dispatch, which passes the command through gate_ before
 * handler_; the Reply it hands over can be answered later and settles the page's promise. emit
 * goes the other way, calling the page's listeners by script. Work for GTK and WebKit from other
 * threads comes in through post_to_main, which runs tasks in order from an idle source, while
 * WorkerPool runs tasks on threads of its own.
 */
#include "window_shell.h"

#include <spdlog/spdlog.h>

#include <utility>

namespace voruduv_shell::window_shell {

using voruduv_studio::Result;
namespace json = voruduv_studio::utils::json;

namespace {

struct MainQueue {
  std::mutex mutex;
  // Guarded by mutex: tasks not yet run, and whether an idle source is due to run them.
  std::deque<std::function<void()>> tasks;
  // Set while a source is due, so posts that pile up share one: three tasks posted before a drain
  // add a single source.
  bool scheduled = false;
};

MainQueue& main_queue() {
  static MainQueue* queue = new MainQueue();  // lives until _exit; never destroyed under threads
  return *queue;
}

// Takes the whole batch and runs it with the mutex released, so a task may itself call
// post_to_main; what it posts waits for a new source.
gboolean drain_main_queue(gpointer) {
  MainQueue& queue = main_queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.tasks);
    queue.scheduled = false;
  }
  for (auto& task : batch) task();
  return G_SOURCE_REMOVE;
}

// Where a window's page messages come from.
struct MessageSource {
  WindowShell* shell;
  std::string label;
};

}  // namespace

// Works from any thread, since g_idle_add is thread-safe, and does not wait for the task.
void post_to_main(std::function<void()> task) {
  MainQueue& queue = main_queue();
  bool schedule = false;
  {
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
    if (!queue.scheduled) queue.scheduled = schedule = true;
  }
  if (schedule) g_idle_add(drain_main_queue, nullptr);
}

WorkerPool::WorkerPool(size_t threads) {
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { run(stop); });
  }
}

// Finishes what is queued before returning: run leaves only once tasks_ is empty, and clear joins
// each thread. Every stop is requested before the first join, so the threads wind down together.
WorkerPool::~WorkerPool() {
  for (auto& thread : threads_) thread.request_stop();
  ready_.notify_all();
  threads_.clear();
}

void WorkerPool::submit(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::run(std::stop_token stop) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, stop, [this] { return !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is released by now, so a long task does not hold up submit or the other workers.
    task();
  }
}

// invoke sends {"cmd": ...} as JSON text and parses the reply text as JSON, so a handler's result
// must be valid JSON; a rejection surfaces as the message string. _emit walks a copy of the
// listener list, so a callback may unsubscribe while it runs, and one that throws does not stop
// the rest. The first check makes a second injection into the same page a no-op.
const std::string& page_api_script() {
  static const std::string script = R"JS((() => {
  if (window.__VORUDUV__) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.voruduv;
  const listeners = new Map();
  window.__VORUDUV__ = Object.freeze({
    invoke(command) {
      if (!handler) return Promise.reject('page api unavailable');
      return handler.postMessage(JSON.stringify({ cmd: String(command) })).then(
        (text) => JSON.parse(text),
        (err) => { throw (err && err.message !== undefined) ? err.message : String(err); });
    },
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(callback);
      return () => {
        const list = listeners.get(event) || [];
        const at = list.indexOf(callback);
        if (at >= 0) list.splice(at, 1);
      };
    },
    _emit(event, payload) {
      for (const callback of (listeners.get(event) || []).slice()) {
        try { callback(payload); } catch (e) { console.error('voruduv: listener failed', e); }
      }
    },
  });
})();
)JS";
  return script;
}

const std::string& marker_script() {
  static const std::string script =
      "window.__VORUDUV_SHELL__ = Object.freeze({ program: \"voruduv-shell\", version: "
      "\"0.1.0\" });\n";
  return script;
}

WindowShell::WindowShell(CommandGate gate, CommandHandler handler)
    : gate_(std::move(gate)), handler_(std::move(handler)) {}

// Scripts and the message handler are set up before the first load, so the page api is there from
// document start. The returned pointer stays owned by windows_.
Result<Window*> WindowShell::create_window(const WindowOptions& options) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](const std::string& source, const char* world) {
    WebKitUserScript* script =
        world == nullptr
            ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                     nullptr)
            : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                               nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(marker_script(), nullptr);
  // marker_script goes into the page's own world; this one goes into kShellWorld, whose globals
  // the page's scripts cannot see.
  add_script(page_api_script(), kShellWorld);
  if (!options.init_script.empty()) add_script(options.init_script, kShellWorld);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "voruduv",
                                                                               kShellWorld)) {
    g_object_unref(content);
    return voruduv_studio::fail(voruduv_studio::ErrorKind::kInternal,
                                "registering the page api handler");
  }
  // Freed by the closure's destroy notify when the signal connection goes away.
  auto* source = new MessageSource{this, options.label};
  g_signal_connect_data(content, "script-message-with-reply-received::voruduv",
                        G_CALLBACK(on_message), source,
                        [](gpointer data, GClosure*) { delete static_cast<MessageSource*>(data); },
                        GConnectFlags(0));

  auto window = std::make_unique<Window>();
  window->label = options.label;
  window->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  window->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window->window, options.title.c_str());
  window->accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(window->window, window->accelerators);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (options.menu_bar != nullptr) gtk_box_pack_start(GTK_BOX(box), options.menu_bar, FALSE, FALSE, 0);
  gtk_widget_set_size_request(GTK_WIDGET(window->view), options.width, options.height);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(window->view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window->window), box);
  gtk_widget_show_all(GTK_WIDGET(window->window));
  // The size request only sets the first size; let the owner shrink the window afterwards.
  gtk_widget_set_size_request(GTK_WIDGET(window->view), -1, -1);
  // The window must also hold the menu bar: a 1000 × 700 view under a 30-pixel bar asks for 1000 ×
  // 730.
  gtk_window_resize(window->window, options.width,
                    options.height + (options.menu_bar != nullptr
                                          ? gtk_widget_get_allocated_height(options.menu_bar)
                                          : 0));
  webkit_web_view_load_uri(window->view, options.url.c_str());

  windows_.push_back(std::move(window));
  return windows_.back().get();
}

Window* WindowShell::find(const std::string& label) {
  for (auto& window : windows_) {
    if (window->label == label) return window.get();
  }
  return nullptr;
}

// Dumping event as JSON gives a quoted, escaped script string, and the leading check skips pages
// without the api. The windows are walked inside the posted task, so emit can be called off the
// main thread and reaches the windows that exist when the task runs.
void WindowShell::emit(const std::string& event, const json::Json& payload) {
  std::string script = "window.__VORUDUV__ && window.__VORUDUV__._emit(" +
                       json::dump(json::Json(event)) + ", " + json::dump(payload) + ");";
  post_to_main([this, script = std::move(script)] {
    for (auto& window : windows_) {
      webkit_web_view_evaluate_javascript(window->view, script.c_str(), -1, kShellWorld, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  });
}

gboolean WindowShell::on_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
  auto* source = static_cast<MessageSource*>(data);
  source->shell->dispatch(source->label, value, reply);
  return TRUE;
}

void WindowShell::dispatch(const std::string& label, JSCValue* value,
                           WebKitScriptMessageReply* reply) {
  // The answer may come long after the signal handler returns, so both reply and context are kept
  // alive here and released once it has been delivered on the main thread.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Reply answer([reply, context](Result<std::string> result) {
    post_to_main([reply, context, result = std::move(result)] {
      if (result) {
        JSCValue* text = jsc_value_new_string(context, result->c_str());
        webkit_script_message_reply_return_value(reply, text);
        g_object_unref(text);
      } else {
        webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });

  std::string command;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto parsed = json::parse(text != nullptr ? text : "");
    g_free(text);
    // Anything but a JSON object with a string cmd leaves command empty, and an empty cmd is
    // refused the same way.
    if (parsed && parsed->is_object() && parsed->contains("cmd") && (*parsed)["cmd"].is_string()) {
      command = (*parsed)["cmd"].get<std::string>();
    }
  }
  if (command.empty()) {
    answer.reject("malformed command message");
    return;
  }
  Window* window = find(label);
  const char* uri = window != nullptr ? webkit_web_view_get_uri(window->view) : nullptr;
  // Judged by the address the view has now, not the one options.url first loaded; a missing window
  // or address counts as "".
  if (!gate_(label, uri != nullptr ? uri : "", command)) {
    answer.reject("command " + command + " not allowed on window " + label);
    return;
  }
  handler_(command, std::move(answer));
}

}  // namespace voruduv_shell::window_shell
