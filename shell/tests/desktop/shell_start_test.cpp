#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/shell_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/json.h"

namespace voruduv_shell::testing {
namespace {

namespace fs = std::filesystem;
using voruduv_studio::testing::TempDir;
namespace files = voruduv_studio::utils::files;

// The first-launch config listens on this port; each suite has a network namespace of its own.
constexpr uint16_t kFirstLaunchPort = 8723;

bool wait_for_studio(ShellProcess& shell, uint16_t port, int timeout_s = 60) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline && shell.running()) {
    if (auto body = http_get(port, "/__runtime")) {
      auto manifest = voruduv_studio::utils::json::parse(*body);
      if (manifest && manifest->value("pid", 0) == shell.pid()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

// Every process below `parent`, children first.
std::vector<pid_t> descendants(pid_t parent) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = files::read_file(entry.path() / "stat");
    if (!stat) continue;
    // pid (comm) state ppid ...: comm may hold blanks, so read after its closing parenthesis.
    std::istringstream rest(stat->substr(stat->rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{parent};
  while (!todo.empty()) {
    const pid_t at = todo.back();
    todo.pop_back();
    for (pid_t child : children[at]) {
      out.push_back(child);
      todo.push_back(child);
    }
  }
  return out;
}

// Socket inodes that listen: TCP in LISTEN state and bound Unix sockets with a path.
std::set<std::string> listening_sockets() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream lines(files::read_file(table).value_or(""));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A") out.insert("socket:[" + inode + "]");
    }
  }
  std::istringstream lines(files::read_file("/proc/net/unix").value_or(""));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string num, ref, protocol, flags, type, st, inode, path;
    fields >> num >> ref >> protocol >> flags >> type >> st >> inode >> path;
    if (!path.empty() && path[0] == '/' && flags == "00010000") out.insert("socket:[" + inode + "]");
  }
  return out;
}

// What the shell's children hold that they must not: its files under `home` (the data root,
// the configuration, the recordings) and any listening socket (the studio's, the shell's own).
std::vector<std::string> inherited(pid_t shell, const fs::path& home) {
  const std::set<std::string> listening = listening_sockets();
  std::vector<std::string> out;
  for (pid_t child : descendants(shell)) {
    const fs::path fds = fs::path("/proc") / std::to_string(child) / "fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
      std::error_code unreadable;
      const std::string target = fs::read_symlink(entry.path(), unreadable).string();
      if (unreadable) continue;
      if (target.starts_with(home.string()) || listening.contains(target)) {
        out.push_back(std::to_string(child) + " fd " + entry.path().filename().string() + " -> " + target);
      }
    }
  }
  return out;
}

// The text of the shell's start-failure dialog, as it logged it, or empty.
std::string failure_text(const ShellProcess& shell) {
  const std::string shown = shell.out() + shell.err();
  const auto said = shown.find("start failure shown to the owner");
  if (said == std::string::npos) return "";
  return shown.substr(said, shown.find('\n', said) - said);
}

// The window id of a visible window titled `title`, once one shows, or empty.
std::string wait_for_window(ShellProcess& shell, const std::string& title, const fs::path& cwd,
                            int timeout_s = 40) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (shell.running() && std::chrono::steady_clock::now() < deadline) {
    auto found = voruduv_studio::testing::run_process(
        {"xdotool", "search", "--onlyvisible", "--name", title}, {}, cwd);
    if (found.exit_code == 0) return found.out.substr(0, found.out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

// A listener on a free loopback port that never answers, standing in for another program.
struct HeldPort {
  files::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  HeldPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port = ntohs(address.sin_port);
  }
};

TEST(ShellStart, FirstLaunchWithAnEmptyHomeBootsTheStudioAndShowsTheCaptureButton) {
  TempDir home;
  ShellProcess shell({}, {{"VORUDUV_SHELL_DATA_HOME", home.path().string()}});
  ASSERT_TRUE(wait_for_studio(shell, kFirstLaunchPort)) << shell.diagnostics();

  const fs::path root = home / "data" / "studio";
  EXPECT_TRUE(fs::exists(home / "config" / "voruduv-studio.toml"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "upload_token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files::read_file(root / "upload_token")->size(), 64u);
  EXPECT_TRUE(files::read_file(root / "desktop_device_id")->starts_with("desktop-"));
  auto manifest = voruduv_studio::utils::json::parse(*http_get(kFirstLaunchPort, "/__runtime"));
  EXPECT_EQ((*manifest)["runtime"], "shell");

  // The button sits at the window's top right, under the menu bar: brass text on near black.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto shot = take_screenshot(home / "screen.png");
    if (!shot) continue;
    seen = shot->has_colour_near(850, 20, 1100, 90, 0xd4a84b, 24) &&
           shot->has_colour_near(850, 20, 1100, 90, 0x0c0c0c, 6);
  }
  EXPECT_TRUE(seen) << "no capture button in the screenshot\n" << shell.diagnostics();

  // The page's web and network processes, and whatever they start, inherit nothing of ours.
  ASSERT_FALSE(descendants(shell.pid()).empty()) << "the shell started no child";
  const auto held = inherited(shell.pid(), home.path());
  EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);

  shell.signal(SIGTERM);
  EXPECT_EQ(shell.wait_exit(), 0) << shell.diagnostics();
}

TEST(ShellStart, ASecondLaunchShowsTheFirstWindowExitsZeroAndLeavesOneStudio) {
  TempDir home;
  const std::map<std::string, std::string> env{{"VORUDUV_SHELL_DATA_HOME", home.path().string()}};
  ShellProcess first({}, env);
  ASSERT_TRUE(wait_for_studio(first, kFirstLaunchPort)) << first.diagnostics();

  ShellProcess second({}, env);
  EXPECT_EQ(second.wait_exit(30), 0) << second.diagnostics();
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(wait_for_studio(first, kFirstLaunchPort, 5));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.diagnostics();
}

TEST(ShellStart, AForeignListenerOnThePortFailsStartUpWithStatusOne) {
  httplib::Server foreign;
  foreign.Get("/__runtime", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"runtime":"bare","pid":1})", "application/json");
  });
  const int port = foreign.bind_to_any_port("127.0.0.1");
  std::jthread serving([&] { foreign.listen_after_bind(); });

  TempDir home;
  const std::string config = write_test_config(home / "root", static_cast<uint16_t>(port));
  ASSERT_TRUE(files::write_atomically(home / "shell.toml", config));

  // Long enough to be found and closed by hand; the time-out only keeps a failing test from hanging.
  ShellProcess shell({"--config", (home / "shell.toml").string()}, {{"VORUDUV_SHELL_DIALOG_TIMEOUT_MS", "60000"}});
  // Said where a desktop user looks: a dialog, closed by the owner, before the exit.
  const std::string dialog = wait_for_window(shell, "Ostrelle could not start", home.path());
  ASSERT_FALSE(dialog.empty()) << "no dialog\n" << shell.diagnostics();
  EXPECT_TRUE(shell.running());
  auto closed = voruduv_studio::testing::run_process(
      {"xdotool", "windowfocus", "--sync", dialog, "key", "Escape"}, {}, home.path());
  EXPECT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(shell.wait_exit(20), 1) << shell.diagnostics();
  EXPECT_NE(shell.err().find("voruduv-shell: studio HTTP did not come up on 127.0.0.1:" +
                             std::to_string(port)),
            std::string::npos)
      << shell.diagnostics();
  // The dialog says what to do, in the owner's terms: no library is named.
  const std::string text = failure_text(shell);
  ASSERT_FALSE(text.empty()) << shell.diagnostics();
  EXPECT_NE(text.find("Port " + std::to_string(port) + " is already in use"), std::string::npos) << text;
  EXPECT_NE(text.find("Another copy of Ostrelle may be running"), std::string::npos) << text;
  EXPECT_NE(text.find("set http_port in " + (home / "shell.toml").string()), std::string::npos) << text;
  EXPECT_EQ(text.find("beast"), std::string::npos) << text;
  foreign.stop();
}

// A shell in its failure dialog ends at a stop, and the start that failed keeps no later start
// out of the data root nor sends it to an address it never served.
TEST(ShellStart, AStopEndsTheFailureDialogAndTheFailedStartHoldsNothingBack) {
  HeldPort held;
  ASSERT_NE(held.port, 0);
  TempDir home;
  ASSERT_TRUE(files::write_atomically(home / "shell.toml", write_test_config(home / "root", held.port)));
  const std::vector<std::string> args{"--config", (home / "shell.toml").string()};
  for (const int number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(number);
    ShellProcess first(args, {{"VORUDUV_SHELL_DIALOG_TIMEOUT_MS", "120000"}});
    ASSERT_TRUE(first.wait_for_log("start failure shown to the owner", 60)) << first.diagnostics();
    wait_for_window(first, "Ostrelle could not start", home.path(), 10);

    ShellProcess second(args, {{"VORUDUV_SHELL_DIALOG_TIMEOUT_MS", "0"}});
    EXPECT_EQ(second.wait_exit(60), 1) << second.diagnostics();
    const std::string text = failure_text(second);
    EXPECT_NE(text.find("Port " + std::to_string(held.port) + " is already in use"), std::string::npos)
        << second.diagnostics();
    EXPECT_EQ(text.find("http://"), std::string::npos) << text;

    first.signal(number);
    EXPECT_EQ(first.wait_exit(5), 1) << first.diagnostics();
  }
}

// What a start refused for a held data root says: plain words, not the error chain.
TEST(ShellStart, AHeldDataRootIsSaidInPlainWords) {
  struct Case {
    const char* lock;
    std::string holder;  // what the holder wrote, "%d" for its pid
    std::vector<std::string> args;
    std::string said;
  };
  const int pid = static_cast<int>(::getpid());
  const std::vector<Case> cases{
      {"studio.lock", "voruduv-shell (pid %d), its pages at http://127.0.0.1:1/", {},
       "Ostrelle is already running (pid " + std::to_string(pid) +
           "): open it from its tray icon or quit it first."},
      {"studio.lock", "voruduv-studio (pid %d)", {},
       "Ostrelle is already running without a window (pid " + std::to_string(pid) +
           ", voruduv-studio): quit it first."},
      // A shell that holds its lock but never answers: a key bound to --toggle says so.
      {"shell.lock", "", {"--toggle"}, "Ostrelle is already running but did not answer."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lock + (" " + c.holder));
    TempDir home;
    HeldPort unused;
    const fs::path root = home / "root";
    ASSERT_TRUE(files::write_atomically(home / "shell.toml", write_test_config(root, unused.port)));
    fs::create_directories(root);
    files::UniqueFd lock(::open((root / c.lock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    std::string holder = c.holder;
    if (auto at = holder.find("%d"); at != std::string::npos) holder.replace(at, 2, std::to_string(pid));
    ASSERT_TRUE(files::write_all(lock.get(), holder + "\n"));

    std::vector<std::string> args{"--config", (home / "shell.toml").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ShellProcess shell(args, {{"VORUDUV_SHELL_DIALOG_TIMEOUT_MS", "0"}});
    EXPECT_EQ(shell.wait_exit(60), 1) << shell.diagnostics();
    const std::string text = failure_text(shell);
    EXPECT_NE(text.find(c.said), std::string::npos) << shell.diagnostics();
    EXPECT_EQ(text.find("locking"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace voruduv_shell::testing
