/*
 * Runs the built studio binary as a child process for the tests. The constructor prepares a token
 * file and default settings, launch writes the config and spawns the child, start also polls until
 * it answers, and stop or the destructor ends it. Settings must be changed before launch to have
 * an effect. pid_ is positive while a child is still to be collected, and reap clears it when it
 * records the exit status.
 */
#include "blackbox/studio_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/free_port.h"
#include "support/process.h"
#include "utils/files.h"

namespace voruduv_studio::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::filesystem::path& path) {
  return utils::files::read_file(path).value_or("");
}

void pause_briefly() {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

StudioProcess::StudioProcess() : port_(free_port()) {
  top_level = {
      {"data_root", "\"" + root_.path().string() + "\""},
      {"wireguard_interface", "\"\""},
      {"wireguard_endpoint_port", "51820"},
      {"lan_interface", "\"127.0.0.1\""},
      {"upload_token_file", "\"" + token_path().string() + "\""},
      {"require_auth", "true"},
  };
  {
    std::ofstream token(token_path());
    token << kToken << "\n";
  }
  chmod(token_path().c_str(), 0600);
}

StudioProcess::~StudioProcess() {
  stop();
}

// Order matters in TOML: top-level keys must come before the first section header, or they would
// belong to that section. http_port is written from port_, so putting it in top_level as well
// would define it twice.
std::string StudioProcess::config_text() const {
  std::string text;
  for (const auto& [key, value] : top_level)
    text += key + " = " + value + "\n";
  text += "http_port = " + std::to_string(port_) + "\n";
  text +=
      "\n[stt]\nruntime = \"whisper\"\nmodel = \"" + stt_model + "\"\nquantization = \"q8_0\"\n"
      "device = \"auto\"\n"
      "\n[llm]\nruntime = \"openai\"\nendpoint = \"http://127.0.0.1:9\"\nmodel = \"m\"\n"
      "api_key = \"\"\nenabled = " + std::string(llm_enabled ? "true" : "false") + "\n" +
      "\n[modes]\ndefault = \"thoughts\"\n"
      "\n[mdns]\nenabled = " + std::string(mdns_enabled ? "true" : "false") +
      "\nservice_name = \"_test._tcp\"\ninstance_name = \"Test\"\n"
      "\n[logging]\nlevel = \"info\"\njournald = false\n";
  text += extra_sections;
  return text;
}

void StudioProcess::launch() {
  if (mdns_enabled && !env.contains("DBUS_SYSTEM_BUS_ADDRESS")) {
    // Returning here leaves pid_ without a child on a first launch, so start gives up at once
    // instead of polling until its deadline.
    ADD_FAILURE() << "mDNS on a test studio needs a D-Bus of the test's own";
    return;
  }
  {
    std::ofstream config(config_path());
    config << config_text();
  }
  ++launches_;
  // Forgets the status of an earlier run, so it cannot be taken for that of the new one.
  exit_status_.reset();
  pid_ = spawn_process({OSTRELLE_STUDIO_BINARY, "--config", config_path().string()}, env,
                       root_ / ("stdout-" + std::to_string(launches_)),
                       root_ / ("stderr-" + std::to_string(launches_)));
}

bool StudioProcess::reap() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // Follows the shell convention for signals: a child ended by SIGKILL (9) reports 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
  return true;
}

bool StudioProcess::start(const std::string& host) {
  launch();
  auto deadline = Clock::now() + std::chrono::seconds(30);
  httplib::Client probe(host, port_);
  probe.set_connection_timeout(std::chrono::milliseconds(200));
  while (Clock::now() < deadline) {
    // Checked before each probe, so a child that exits early ends the wait without using up the 30
    // seconds.
    if (reap()) return false;
    if (auto reply = probe.Get("/__runtime"); reply && reply->status == 200) return true;
    pause_briefly();
  }
  return false;
}

std::optional<int> StudioProcess::wait_exit(int timeout_s) {
  if (pid_ <= 0) return exit_status_;
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (Clock::now() < deadline) {
    if (reap()) return exit_status_;
    pause_briefly();
  }
  return std::nullopt;
}

// Can take about 20 seconds, 10 for each signal. A forced kill shows in the result as 137, so
// callers can tell it from a clean exit.
std::optional<int> StudioProcess::stop() {
  if (pid_ <= 0) return exit_status_;
  kill(pid_, SIGTERM);
  if (auto status = wait_exit(10)) return status;
  kill(pid_, SIGKILL);
  return wait_exit(10);
}

std::string StudioProcess::out() const {
  return slurp(root_ / ("stdout-" + std::to_string(launches_)));
}

std::string StudioProcess::err() const {
  return slurp(root_ / ("stderr-" + std::to_string(launches_)));
}

// Rereads the whole stdout file of the latest launch, so text logged before the call counts too.
bool StudioProcess::wait_for_log(const std::string& text, int timeout_s) const {
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (Clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    pause_briefly();
  }
  return false;
}

httplib::Client StudioProcess::client(const std::string& host) const {
  httplib::Client c(host, port_);
  c.set_read_timeout(std::chrono::seconds(10));
  return c;
}

}  // namespace voruduv_studio::testing
