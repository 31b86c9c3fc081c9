#include "blackbox/studio_process.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/free_port.h"

extern char** environ;

namespace voruduv_studio::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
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

std::string StudioProcess::config_text() const {
  std::string text;
  for (const auto& [key, value] : top_level)
    text += key + " = " + value + "\n";
  text += "http_port = " + std::to_string(port_) + "\n";
  text +=
      "\n[stt]\nruntime = \"whisper\"\nmodel = \"models/ggml-test.bin\"\nquantization = \"q8_0\"\n"
      "device = \"auto\"\n"
      "\n[llm]\nruntime = \"openai\"\nendpoint = \"http://127.0.0.1:9\"\nmodel = \"m\"\n"
      "api_key = \"\"\nenabled = false\n"
      "\n[modes]\ndefault = \"thoughts\"\n"
      "\n[mdns]\nenabled = false\nservice_name = \"_test._tcp\"\ninstance_name = \"Test\"\n"
      "\n[logging]\nlevel = \"info\"\njournald = false\n";
  text += extra_sections;
  return text;
}

void StudioProcess::launch() {
  {
    std::ofstream config(config_path());
    config << config_text();
  }
  ++launches_;
  std::string out_path = (root_ / ("stdout-" + std::to_string(launches_))).string();
  std::string err_path = (root_ / ("stderr-" + std::to_string(launches_))).string();
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [key, value] : env)
    env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string binary = OSTRELLE_STUDIO_BINARY;
  std::string flag = "--config";
  std::string config = config_path().string();
  char* argv[] = {binary.data(), flag.data(), config.data(), nullptr};

  exit_status_.reset();
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
}

bool StudioProcess::start(const std::string& host) {
  launch();
  auto deadline = Clock::now() + std::chrono::seconds(30);
  httplib::Client probe(host, port_);
  probe.set_connection_timeout(std::chrono::milliseconds(200));
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return false;
    }
    if (auto reply = probe.Get("/__runtime"); reply && reply->status == 200) return true;
    pause_briefly();
  }
  return false;
}

std::optional<int> StudioProcess::wait_exit(int timeout_s) {
  if (pid_ <= 0) return exit_status_;
  auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return exit_status_;
    }
    pause_briefly();
  }
  return std::nullopt;
}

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
