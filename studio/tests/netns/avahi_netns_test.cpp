// The Avahi back end for real, inside a network and mount namespace of the test's own: a private
// system D-Bus and avahi-daemon on a veth pair with a documentation address. Nothing of it can
// reach the host's network. Skips, saying why, where the machine cannot make the namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "callsign/callsign.h"
#include "mdns/mdns.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/process.h"

namespace voruduv_studio::mdns {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBusSocket = "/run/dbus/system_bus_socket";
constexpr const char* kAddress = "192.0.2.1";  // TEST-NET-1, only inside the namespace
constexpr const char* kIdA = "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kIdB = "6a5b4c3d-2e1f-4a0b-9c8d-7e6f5a4b3c2d";
constexpr const char* kKeyB = "c3R1ZGlvLWIgd2lyZWd1YXJkIHB1YmxpYyBrZXkgeHg=";

constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

constexpr const char* kAvahiConfig = R"([server]
host-name=ns-studio
use-ipv4=yes
use-ipv6=no
allow-interfaces=mdns0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
[rlimits]
)";

// A program found on PATH or in the system directories that a non-login PATH may lack.
std::optional<std::string> find_program(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0)
      return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

bool wait_until(const std::function<bool()>& test, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!test()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The daemons of one namespace; stopped and reaped on destruction.
class Namespace {
 public:
  ~Namespace() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      kill(*it, SIGTERM);
      int status = 0;
      waitpid(*it, &status, 0);
    }
  }

  // Enters the namespaces on the calling thread and starts both daemons; the reason when the
  // machine cannot.
  std::optional<std::string> enter() {
    if (const char* bus = getenv("DBUS_SYSTEM_BUS_ADDRESS"); bus && *bus)
      return "DBUS_SYSTEM_BUS_ADDRESS is set; the test's own bus would not be used";
    auto ip = find_program("ip");
    auto dbus = find_program("dbus-daemon");
    auto avahi = find_program("avahi-daemon");
    if (!ip || !dbus || !avahi) return "needs ip, dbus-daemon and avahi-daemon installed";
    // Only this thread and what it starts enter; avahi-daemon keeps its runtime files under
    // /run, so /run is a private tmpfs here.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
      return "cannot make a network and mount namespace (needs CAP_SYS_ADMIN): " +
             errno_text(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      return "cannot mount a private /run: " + errno_text(errno);
    fs::create_directories("/run/dbus");
    fs::create_directories("/run/avahi-daemon");
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{*ip, "link", "set", "lo", "up"},
          {*ip, "link", "add", "mdns0", "type", "veth", "peer", "name", "mdns1"},
          {*ip, "addr", "add", std::string(kAddress) + "/24", "dev", "mdns0"},
          {*ip, "link", "set", "mdns0", "up"},
          {*ip, "link", "set", "mdns1", "up"}}) {
      auto ran = utils::process::run(argv, 10s);
      if (!ran || !ran->success())
        return "cannot set up the namespace's network (" + argv[1] + " " + argv[2] + "): " +
               (ran ? ran->err : ran.error().message());
    }
    if (!utils::files::write_atomically(dir_ / "bus.conf", kBusConfig) ||
        !utils::files::write_atomically(dir_ / "avahi.conf", kAvahiConfig))
      return "cannot write the daemons' configs under " + dir_.path().string();
    if (!spawn({*dbus, "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
               "dbus") ||
        !wait_until([] { return fs::exists(kBusSocket); }, 10s))
      return "the private dbus-daemon did not start: " + log("dbus");
    if (!spawn({*avahi, "-f", (dir_ / "avahi.conf").string(), "--no-drop-root", "--no-chroot",
                "--no-rlimits", "--no-proc-title"},
               "avahi") ||
        !wait_until([&] { return log("avahi").find("Server startup complete") != std::string::npos; },
                    15s))
      return "the private avahi-daemon did not start: " + log("avahi");
    return std::nullopt;
  }

  std::string log(const std::string& name) const {
    return utils::files::read_file(dir_ / (name + ".err")).value_or("") +
           utils::files::read_file(dir_ / (name + ".out")).value_or("");
  }

 private:
  bool spawn(const std::vector<std::string>& argv, const std::string& name) {
    pid_t pid = testing::spawn_process(argv, {}, dir_ / (name + ".out"), dir_ / (name + ".err"));
    if (pid < 0) return false;
    pids_.push_back(pid);
    return true;
  }

  testing::TempDir dir_;
  std::vector<pid_t> pids_;
};

// Browses once through the back end for `limit`, gathering what resolved.
std::vector<Resolved> browse_for(Backend& backend, std::chrono::milliseconds limit) {
  std::vector<Resolved> found;
  auto browsing = backend.browse({"ferrowin", "tcp"}, [&](Result<Resolved> r) {
    if (r) found.push_back(std::move(*r));
  });
  EXPECT_TRUE(browsing.has_value()) << browsing.error().message();
  if (!browsing) return found;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto polled = (*browsing)->poll(200ms);
    EXPECT_TRUE(polled.has_value()) << polled.error().message();
    if (!polled) break;
  }
  return found;
}

const Resolved* named(const std::vector<Resolved>& found, const std::string& name) {
  for (const Resolved& r : found)
    if (r.instance_name == name) return &r;
  return nullptr;
}

AdvertiseParams studio(const char* id, std::optional<std::string> key, uint16_t port,
                       const char* name) {
  return {"_ferrowin._tcp.local.", name, port, 51820, std::move(key), id};
}

// Runs on the namespace's thread; the skip reason when the namespace could not be made.
std::optional<std::string> register_and_browse() {
  Namespace ns;
  if (auto reason = ns.enter()) return reason;
  auto avahi = avahi_backend();

  auto a = imp::start(avahi, studio(kIdA, std::nullopt, 8723, "Studio A"));
  auto b = imp::start(avahi, studio(kIdB, kKeyB, 8724, "Studio B"));
  EXPECT_TRUE(a.has_value()) << a.error().message() << "\n" << ns.log("avahi");
  EXPECT_TRUE(b.has_value()) << b.error().message() << "\n" << ns.log("avahi");
  if (!a || !b) return std::nullopt;
  // The name the daemon registered for the machine, which the studio answers to in Host.
  EXPECT_EQ(advertised_host_name(), "ns-studio.local");

  // A browses: B is listed at the namespace's IPv4 address, A itself is not.
  config::Config config;
  config.mdns = {true, "_ferrowin._tcp", "Studio A"};
  auto list = new_discovered_studios();
  auto browse = start_browse(avahi, config, kIdA, std::nullopt, list);
  EXPECT_NE(browse, nullptr);
  const DiscoveredStudio expected{callsign::derive(1, kKeyB),
                                  std::string("http://") + kAddress + ":8724", "Studio B"};
  EXPECT_TRUE(wait_until([&] { return !list->snapshot().empty(); }, 15s)) << ns.log("avahi");
  std::this_thread::sleep_for(1s);  // time for A's own record to arrive, were it not filtered
  EXPECT_EQ(list->snapshot(), std::vector<DiscoveredStudio>{expected});

  // Both records as they are on the wire, in their order.
  auto seen = browse_for(*avahi, 3s);
  const Resolved* seen_a = named(seen, "Studio A");
  const Resolved* seen_b = named(seen, "Studio B");
  EXPECT_TRUE(seen_a && seen_a->txt);
  EXPECT_TRUE(seen_b && seen_b->txt);
  if (seen_a && seen_a->txt) {
    EXPECT_EQ(*seen_a->txt, build_properties(studio(kIdA, std::nullopt, 8723, "Studio A")));
  }
  if (seen_b && seen_b->txt) {
    EXPECT_EQ(*seen_b->txt, build_properties(studio(kIdB, kKeyB, 8724, "Studio B")));
  }

  // Dropping B's handle withdraws it; A stays. The daemon keeps a withdrawn record for a second
  // after its goodbye, so a browse begun at once may still see it.
  b->reset();
  std::this_thread::sleep_for(2s);
  auto after = browse_for(*avahi, 3s);
  EXPECT_EQ(named(after, "Studio B"), nullptr);
  EXPECT_NE(named(after, "Studio A"), nullptr);
  return std::nullopt;
}

TEST(AvahiNamespace, RegistersBrowsesAndWithdrawsForReal) {
  std::optional<std::string> skipped;
  std::thread inside([&] { skipped = register_and_browse(); });
  inside.join();
  if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace voruduv_studio::mdns
