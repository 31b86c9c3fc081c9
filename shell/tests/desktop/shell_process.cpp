/*
 * Runs the shell binary as a child process for the desktop tests and lets them watch it from
 * outside: by exit status, log text, HTTP answers and the pixels of the display. The child writes
 * to two files in the scratch folder, and the log readers load those files afresh at every call.
 * One method polls and reaps the child and stores its status; waiting, signalling and destruction
 * all go through it. The free functions keep no state between calls.
 */
#include "desktop/shell_process.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/process.h"
#include "config_synth.h"
#include "utils/files.h"
#include "utils/text.h"

namespace voruduv_shell::testing {

ShellProcess::ShellProcess(std::vector<std::string> args, std::map<std::string, std::string> env) {
  args.insert(args.begin(), OSTRELLE_SHELL_BINARY);
  pid_ = voruduv_studio::testing::spawn_process(args, env, scratch_ / "stdout.txt",
                                                scratch_ / "stderr.txt");
}

ShellProcess::~ShellProcess() {
  // A child that has already ended is reaped by this call and gets no signal. The members outlive
  // this body, so a killed child is waited for before scratch_ goes.
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait_exit(10);
  }
}

bool ShellProcess::running() {
  // A stored status means the pid was reaped and the system may hand it to another process, so it
  // is not polled or signalled again.
  if (pid_ <= 0 || status_) return false;
  int raw = 0;
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    // An exit with 3 is stored as 3, while an end by SIGKILL becomes -1.
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return false;
  }
  return true;
}

std::optional<int> ShellProcess::wait_exit(int timeout_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  // running() fills status_ as a side effect. It is asked before the clock, so even a timeout of 0
  // polls once.
  while (running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status_;
}

void ShellProcess::signal(int number) {
  if (running()) ::kill(pid_, number);
}

std::string ShellProcess::out() const {
  return voruduv_studio::utils::files::read_file(scratch_ / "stdout.txt").value_or("");
}
std::string ShellProcess::err() const {
  return voruduv_studio::utils::files::read_file(scratch_ / "stderr.txt").value_or("");
}

bool ShellProcess::wait_for_log(const std::string& text, int timeout_s) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string write_test_config(const std::filesystem::path& root, uint16_t port, const std::string& model) {
  namespace text = voruduv_studio::utils::text;
  std::filesystem::create_directories(root);
  (void)voruduv_studio::utils::files::write_atomically(root / "upload_token", std::string(64, 'b'), 0600);
  std::string config = *config_synth::render_template(root, root / "upload_token");
  // The edits match the template's text to the letter: for port 40001, "http_port = 8723" becomes
  // "http_port = 40001".
  config = text::replace_all(config, "http_port = 8723", "http_port = " + std::to_string(port));
  config = text::replace_all(config, "lan_interface = \"0.0.0.0\"", "lan_interface = \"127.0.0.1\"");
  config = text::replace_all(config, "[mdns]\nenabled = true", "[mdns]\nenabled = false");
  if (!model.empty()) {
    config = text::replace_all(config, "models/ggml-large-v3-turbo-q8_0.bin", model);
  }
  return config;
}

std::optional<std::string> http_get(uint16_t port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2);
  client.set_read_timeout(10);
  auto response = client.Get(path.c_str());
  if (!response || response->status != 200) return std::nullopt;
  return response->body;
}

bool Screenshot::has_colour_near(int x0, int y0, int x1, int y1, unsigned colour,
                                 int tolerance) const {
  // 0xd4a84b splits into red 212, green 168 and blue 75.
  const int r = colour >> 16 & 0xFF, g = colour >> 8 & 0xFF, b = colour & 0xFF;
  // The rectangle is clipped to the image, and x1 and y1 are exclusive.
  for (int y = std::max(0, y0); y < std::min(height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(width, x1); ++x) {
      const unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
      // Each channel must be within the tolerance by itself: with 24, a wanted red of 212 accepts
      // 188 to 236.
      if (std::abs(p[0] - r) <= tolerance && std::abs(p[1] - g) <= tolerance &&
          std::abs(p[2] - b) <= tolerance) {
        return true;
      }
    }
  }
  return false;
}

std::optional<Screenshot> take_screenshot(const std::filesystem::path& png) {
  const char* display = std::getenv("DISPLAY");
  auto shot = voruduv_studio::testing::run_process(
      {"import", "-display", display != nullptr ? display : ":0", "-window", "root", png.string()},
      {}, png.parent_path());
  if (shot.exit_code != 0) return std::nullopt;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (image == nullptr) return std::nullopt;
  Screenshot out;
  out.width = gdk_pixbuf_get_width(image);
  out.height = gdk_pixbuf_get_height(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  // Rows may end in padding and pixels may carry an alpha byte, so the copy goes channel by
  // channel into tightly packed RGB.
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  out.rgb.resize(size_t(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      for (int c = 0; c < 3; ++c) out.rgb[(size_t(y) * out.width + x) * 3 + c] = pixels[y * stride + x * channels + c];
    }
  }
  g_object_unref(image);
  return out;
}

}  // namespace voruduv_shell::testing
