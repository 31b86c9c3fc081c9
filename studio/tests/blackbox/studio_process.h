#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <httplib.h>
#include <sys/types.h>

#include "support/temp_dir.h"

namespace voruduv_studio::testing {

// The real voruduv-studio on 127.0.0.1 with a temporary data root. Writes a config (and a token
// file of mode 0600) there, starts the built binary on a free port, and kills and reaps it at the
// end. Its output is kept in files for the failure messages.
class StudioProcess {
 public:
  static constexpr const char* kToken = "blackbox-token";

  StudioProcess();
  ~StudioProcess();
  StudioProcess(const StudioProcess&) = delete;
  StudioProcess& operator=(const StudioProcess&) = delete;

  // Top-level TOML lines replacing the defaults of the same key ("require_auth = false").
  std::map<std::string, std::string> top_level;
  // Extra sections appended verbatim ("[pairing]\nmutation = \"advisory\"\n").
  std::string extra_sections;
  // [stt] model: a path under the data root (none is there) or an absolute one.
  std::string stt_model = "models/ggml-test.bin";
  // [llm] enabled; the model endpoint stays unreachable.
  bool llm_enabled = false;
  // [mdns] enabled; only with DBUS_SYSTEM_BUS_ADDRESS in `env` naming a bus of the test's own, so
  // that nothing is ever advertised on the host's network.
  bool mdns_enabled = false;
  // Variables added to the studio's environment.
  std::map<std::string, std::string> env;

  const std::filesystem::path& data_root() const { return root_.path(); }
  std::filesystem::path config_path() const { return root_ / "studio.toml"; }
  std::filesystem::path token_path() const { return root_ / "upload_token"; }
  uint16_t port() const { return port_; }
  void set_port(uint16_t port) { port_ = port; }

  // Writes the config and starts the binary; does not wait.
  void launch();
  // Launches and polls /__runtime on `host` until it answers; false when the process ended or the
  // deadline passed first.
  bool start(const std::string& host = "127.0.0.1");
  // Waits for the process to end by itself; its exit status, or none at the deadline.
  std::optional<int> wait_exit(int timeout_s = 30);
  // SIGTERM, then SIGKILL after a grace period; returns the exit status.
  std::optional<int> stop();

  std::string out() const;  // the log
  std::string err() const;
  // Polls the log until it holds `text`.
  bool wait_for_log(const std::string& text, int timeout_s = 20) const;
  std::string diagnostics() const { return "stdout:\n" + out() + "\nstderr:\n" + err(); }

  httplib::Client client(const std::string& host = "127.0.0.1") const;
  static httplib::Headers token_header() { return {{"X-Upload-Token", kToken}}; }

  // The config `launch` writes; also for a studio booted in the test's own process.
  std::string config_text() const;

 private:
  // Collects the exit status if the process has ended; true when no process is running.
  bool reap();

  TempDir root_;
  uint16_t port_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  int launches_ = 0;
};

}  // namespace voruduv_studio::testing
