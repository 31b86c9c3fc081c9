#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace voruduv_shell::testing {

// The built voruduv-shell started with an argument vector and extra environment; its output is
// kept in files under a scratch folder. Killed and reaped at the end if still running.
class ShellProcess {
 public:
  ShellProcess(std::vector<std::string> args, std::map<std::string, std::string> env);
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;
  ~ShellProcess();

  bool running();
  // The exit status once it ended, or none at the deadline (-1 when a signal ended it).
  std::optional<int> wait_exit(int timeout_s = 30);
  void signal(int number);

  std::string out() const;
  std::string err() const;
  bool wait_for_log(const std::string& text, int timeout_s = 30) const;
  std::string diagnostics() const { return "stdout:\n" + out() + "\nstderr:\n" + err(); }
  pid_t pid() const { return pid_; }

 private:
  voruduv_studio::testing::TempDir scratch_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The first-launch configuration for `root` with its token file written, on `port`, bound to
// 127.0.0.1, mDNS off, and the speech model `model` when given.
std::string write_test_config(const std::filesystem::path& root, uint16_t port,
                              const std::string& model = "");

// GET on 127.0.0.1; the body, or none when nothing answered 200.
std::optional<std::string> http_get(uint16_t port, const std::string& path);

// A screenshot of the whole display as RGB rows (ImageMagick's import).
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  bool has_colour_near(int x0, int y0, int x1, int y1, unsigned colour, int tolerance) const;
};
std::optional<Screenshot> take_screenshot(const std::filesystem::path& png);

}  // namespace voruduv_shell::testing
