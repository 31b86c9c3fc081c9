#include "startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app.h"
#include "app_context.h"
#include "args.h"
#include "boot/studio.h"
#include "config_synth.h"
#include "desktop_capture/capture.h"
#include "instance_lock.h"
#include "utils/http_client.h"
#include "utils/json.h"
#include "utils/log.h"

namespace voruduv_shell::startup {

using voruduv_studio::Error;
using voruduv_studio::ErrorKind;
using voruduv_studio::Result;
using voruduv_studio::Status;
using voruduv_studio::utils::log::kv;
namespace json = voruduv_studio::utils::json;

namespace {

int signal_pipe[2] = {-1, -1};

// Who takes a termination signal: nobody while the start runs, so the process just ends with
// `early_stop_status` (no recording can be under way yet), and the app's quit once it is up.
std::atomic<App*> quit_target{nullptr};
std::atomic<int> early_stop_status{0};

// Termination signals become a byte on a pipe, whichever thread the kernel picks, so a library
// thread that runs with signals unblocked cannot let SIGTERM kill a recording in flight. A
// thread of its own reads it: the studio's boot, the readiness wait and a failure dialog run no
// main loop that could.
void install_signal_pipe() {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  // A handler never blocks on a full pipe; the reader waits.
  ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = [](int number) {
    const char byte = static_cast<char>(number);
    (void)!::write(signal_pipe[1], &byte, 1);
  };
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  std::thread([] {
    pthread_setname_np(pthread_self(), "shell-signals");
    char byte = 0;
    while (::read(signal_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    App* app = quit_target.load();
    if (app == nullptr) {
      spdlog::info("termination signal received before the shell was up; exiting");
      quit_now(early_stop_status.load());
    }
    spdlog::info("termination signal received; stopping");
    request_quit(*app);
  }).detach();
}

// The studio's run loop result, written by its thread, read by the readiness wait.
struct RunLoop {
  std::mutex mutex;
  bool ended = false;
  std::optional<Error> error;
};

Result<std::string> parsed_url(const std::string& text, const char* phrase) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr ? error->message : "invalid URL";
    g_clear_error(&error);
    return std::unexpected(Error(ErrorKind::kInvalid, message).context(phrase));
  }
  char* normal = g_uri_to_string(uri);
  std::string out = normal;
  g_free(normal);
  g_uri_unref(uri);
  return out;
}

// Marks every descriptor the process holds beyond the standard three close-on-exec: the page's
// web and network processes, started from here on, must not inherit the studio's listening
// sockets or the files it has open, whichever library opened them without the flag.
void close_descriptors_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

void choose_log_level() {
  const char* level = std::getenv("SPDLOG_LEVEL");
  if (level == nullptr || !voruduv_studio::utils::log::parse_level(level)) {
    ::setenv("SPDLOG_LEVEL", "info", 1);
  }
  (void)voruduv_studio::utils::log::init_from_env();
}

// The port setting and the data root, once the configuration is read, so a failed start can
// name them.
struct PortSetting {
  uint16_t port = 0;
  std::string config_path;
  std::filesystem::path data_root;
};
std::optional<PortSetting> port_setting;

}  // namespace

std::string start_failure_text(const Error& error, const StartFacts& facts) {
  const std::string message = error.message();
  if (error.outermost() == kNotAnswered) {
    return "Ostrelle is already running but did not answer. If it is still starting, try again in a "
           "moment; if not, quit it and start Ostrelle again.";
  }
  if (facts.port && message.find("Address already in use") != std::string::npos) {
    return fmt::format(
        "Port {} is already in use. Another copy of Ostrelle may be running: quit it and start "
        "Ostrelle again. If another program holds the port, set http_port in {} to a free port.",
        *facts.port, facts.config_path);
  }
  if (error.kind() == ErrorKind::kConflict && message.find("another studio is running") != std::string::npos) {
    if (!facts.holder) return "Ostrelle is already running: open it from its tray icon or quit it first.";
    if (facts.holder->program == app_context::kProgramName) {
      return fmt::format("Ostrelle is already running (pid {}): open it from its tray icon or quit it first.",
                         facts.holder->pid);
    }
    return fmt::format("Ostrelle is already running without a window (pid {}, {}): quit it first.",
                       facts.holder->pid, facts.holder->program);
  }
  return message;
}

namespace {

// A failed start said where a desktop user looks, before the process ends. The dialog waits for
// the owner; VORUDUV_SHELL_DIALOG_TIMEOUT_MS closes it by itself (tests), and "0" skips it.
void show_start_failure(const Error& error) {
  StartFacts facts;
  if (port_setting) {
    facts.port = port_setting->port;
    facts.config_path = port_setting->config_path;
    if (error.kind() == ErrorKind::kConflict) {
      facts.holder = voruduv_studio::boot::data_root_holder(port_setting->data_root);
    }
  }
  const std::string message = start_failure_text(error, facts);
  const char* title = error.kind() == ErrorKind::kUnavailable && error.outermost() == kNotAnswered
                          ? "Ostrelle did not answer"
                          : "Ostrelle could not start";
  spdlog::info("start failure shown to the owner {}", kv("text", message));
  std::optional<unsigned> timeout_ms;
  if (const char* text = std::getenv("VORUDUV_SHELL_DIALOG_TIMEOUT_MS")) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end != text && *end == '\0') timeout_ms = static_cast<unsigned>(value);
  }
  if (timeout_ms && *timeout_ms == 0) return;
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  if (timeout_ms) {
    g_timeout_add(*timeout_ms, +[](gpointer data) -> gboolean {
      gtk_dialog_response(GTK_DIALOG(data), GTK_RESPONSE_CLOSE);
      return G_SOURCE_REMOVE;
    }, dialog);
  }
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace

Status wait_for_loopback(uint16_t port, uint32_t pid, std::chrono::steady_clock::duration limit,
                         const RunLoopProbe& run_loop) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + limit;
  const std::string url = fmt::format("http://127.0.0.1:{}/__runtime", port);
  const std::string outer = fmt::format("studio HTTP did not come up on 127.0.0.1:{}", port);
  Error last(ErrorKind::kUnavailable, "no attempt made");
  // An attempt cut short by the deadline says less than an earlier answer from whatever holds
  // the port, so that answer is kept for the report.
  std::optional<Error> answered;
  for (;;) {
    if (auto ended = run_loop()) return std::unexpected(Error(*ended).context(outer));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() > 0) {
      voruduv_studio::utils::http::Request request;
      request.url = url;
      // Short attempts: a listener that never answers must not hide a run loop that ended.
      request.timeout = std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
      request.max_response_bytes = 64 * 1024;
      auto response = voruduv_studio::utils::http::perform(request);
      if (!response) {
        last = response.error().error;
      } else {
        auto manifest = json::parse(response->body);
        if (response->status == 200 && manifest && manifest->is_object() &&
            manifest->value("pid", json::Json()).is_number_unsigned() &&
            (*manifest)["pid"].get<uint64_t>() == pid) {
          return {};
        }
        last = Error(ErrorKind::kUnavailable,
                     fmt::format("port answered HTTP {} but is not this studio", response->status));
        answered = last;
      }
    }
    if (clock::now() >= deadline) {
      if (auto ended = run_loop()) return std::unexpected(Error(*ended).context(outer));
      return std::unexpected(
          Error(answered.value_or(last)).context("connecting to studio loopback port").context(outer));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Status run(std::span<const std::string> argv) {
  ::setenv("VORUDUV_RUNTIME", "shell", 1);
  choose_log_level();
  install_signal_pipe();

  std::optional<std::string> env_config;
  if (const char* value = std::getenv("VORUDUV_SHELL_CONFIG")) env_config = value;
  auto loaded = config_synth::load_or_synthesize(args::config_path(argv, env_config));
  if (!loaded) return wrap(std::move(loaded), "resolving shell config");
  auto& config = loaded->config;
  std::string token = config.upload_token().value_or("");
  auto device_id = config_synth::desktop_device_id(config.data_root);
  if (!device_id) return wrap(std::move(device_id), "resolving desktop device id");

  const bool toggle = args::toggle_requested(argv);
  auto instance = InstanceLock::acquire(config.data_root, toggle ? InstanceLock::Request::kToggle
                                                                 : InstanceLock::Request::kShow);
  if (!instance) return wrap(std::move(instance), "taking the instance lock");
  if (instance->first == InstanceLock::Outcome::kOtherSilent) {
    return std::unexpected(
        Error(ErrorKind::kUnavailable,
              fmt::format("no answer to \"{}\" on {}", toggle ? "toggle" : "show",
                          (config.data_root / "shell.sock").string()))
            .context(kNotAnswered));
  }
  if (instance->first == InstanceLock::Outcome::kOtherRunning) {
    spdlog::info("another shell runs on this data root; passed the request on {} {}",
                 kv("data_root", config.data_root.string()), kv("request", toggle ? "toggle" : "show"));
    quit_now(0);
  }

  const uint16_t port = config.http_port;
  port_setting = PortSetting{port, loaded->path.string(), config.data_root};
  desktop_capture::CaptureDeps deps;
  deps.input = desktop_capture::portaudio_input();
  auto capture = std::make_shared<desktop_capture::CaptureCell>(
      *device_id, config.data_root, port, std::move(token), std::move(deps));

  const std::filesystem::path config_path = loaded->path;
  auto studio = voruduv_studio::boot::Studio::start(std::move(config), config_path);
  if (!studio) return wrap(std::move(studio), "booting studio in-process");
  auto receiver = studio->transcribe_notifier().subscribe();

  // Never destroyed once it serves: the process ends by _exit while the studio still runs.
  auto* running = new voruduv_studio::boot::RunningStudio(std::move(*studio));
  auto run_loop = std::make_shared<RunLoop>();
  auto serving = std::make_unique<std::jthread>([running, run_loop] {
    auto served = running->run();
    std::lock_guard lock(run_loop->mutex);
    run_loop->ended = true;
    if (!served) {
      spdlog::error("studio run loop exited with error {}", kv("error", served.error().message()));
      run_loop->error = served.error();
    }
  });

  auto ready = wait_for_loopback(port, static_cast<uint32_t>(::getpid()), std::chrono::seconds(15),
                                 [run_loop]() -> std::optional<Error> {
                                   std::lock_guard lock(run_loop->mutex);
                                   if (!run_loop->ended) return std::nullopt;
                                   return run_loop->error.value_or(
                                       Error(ErrorKind::kUnavailable, "studio run loop ended"));
                                 });
  if (!ready) {
    // Stopped before the owner is told: a failure dialog may stay open for hours, and the data
    // root's lock must not keep the next start out meanwhile.
    running->stop();
    serving.reset();
    delete running;
    spdlog::info("studio stopped after the failed start");
    return ready;
  }
  serving.release();  // never joined, like the studio it runs
  spdlog::info("studio serving on loopback; opening shell window {}", kv("port", port));

  auto root_url = parsed_url(fmt::format("http://127.0.0.1:{}/", port), "parsing loopback URL");
  if (!root_url) return std::unexpected(root_url.error());
  auto settings_url = parsed_url(fmt::format("http://127.0.0.1:{}/settings", port), "parsing settings URL");
  if (!settings_url) return std::unexpected(settings_url.error());

  close_descriptors_on_exec();
  const app_context::Context context = app_context::build();
  g_set_prgname(context.program_name.c_str());
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(Error(ErrorKind::kUnavailable, "cannot open the display")
                               .context("running the window-shell application"));
  }
  GdkPixbuf* icon = app_context::window_icon();
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  auto* app = new App(capture, *root_url, *settings_url);
  app->threads.push_back(instance->second->listen([app](InstanceLock::Request request) {
    if (request == InstanceLock::Request::kToggle) {
      spdlog::info("toggle requested by another launch");
      toggle_soon(*app, false);
      return;
    }
    window_shell::post_to_main([app] { show_main(*app); });
  }));
  quit_target.store(app);
  instance->second.release();  // held until _exit

  struct Setup {
    App* app;
    voruduv_studio::transcribe_notify::TranscribeNotifier::Receiver receiver;
    bool toggle;
  };
  auto* pending = new Setup{app, std::move(receiver), toggle};
  g_idle_add(+[](gpointer data) -> gboolean {
    std::unique_ptr<Setup> setup_data(static_cast<Setup*>(data));
    if (auto set = setup(*setup_data->app, std::move(setup_data->receiver)); !set) {
      spdlog::error("shell failed to start {}", kv("error", set.error().message()));
      std::fputs(("voruduv-shell: Failed to setup app: " + set.error().message() + "\n").c_str(), stderr);
      quit_now(1);
    }
    if (setup_data->toggle) toggle_soon(*setup_data->app, false);
    return G_SOURCE_REMOVE;
  }, pending);
  gtk_main();
  quit_now(0);
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto started = run(args);
  if (started) return 0;
  spdlog::error("shell failed to start {}", kv("error", started.error().message()));
  std::fputs(("voruduv-shell: " + started.error().message() + "\n").c_str(), stderr);
  if (auto logger = spdlog::default_logger()) logger->flush();
  early_stop_status.store(1);
  show_start_failure(started.error());
  quit_now(1);
}

}  // namespace voruduv_shell::startup
