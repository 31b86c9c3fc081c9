/*
 * Keeps one shell running per data folder and lets a second start pass its request to the first.
 * Whoever gets the file lock owns the folder and binds a socket beside it; whoever does not
 * connects to that socket, sends one word and waits for "ok". The owner's listening thread answers
 * only peers of the same user, and replies after the request's callback has returned.
 */
#include "instance_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

namespace voruduv_shell {

namespace fs = std::filesystem;
using voruduv_studio::Error;
using voruduv_studio::ErrorKind;
using voruduv_studio::Result;
using voruduv_studio::utils::files::UniqueFd;

namespace {

std::unexpected<Error> io_error(std::string phrase) {
  return std::unexpected(Error(ErrorKind::kIo, voruduv_studio::errno_text(errno)).context(std::move(phrase)));
}

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero has to fit too: with Linux's 108-byte field the longest path is 107
  // bytes.
  if (text.size() >= sizeof address.sun_path) {
    return voruduv_studio::fail(ErrorKind::kInvalid, "socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// Sends the running shell a request and waits for its "ok": long enough for a shell that is
// still starting, which answers only once its studio serves. False when it never answered.
bool ask(const fs::path& path, InstanceLock::Request request) {
  auto address = socket_address(path);
  if (!address) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0) return false;
  const std::string_view word = request == InstanceLock::Request::kToggle ? "toggle\n" : "show\n";
  if (::write(fd.get(), word.data(), word.size()) != static_cast<ssize_t>(word.size())) return false;
  pollfd wait{fd.get(), POLLIN, 0};
  // The limit is 25 seconds. A peer that closes without answering also ends the wait, and the read
  // below then returns 0, which counts as no answer.
  if (::poll(&wait, 1, 25000) <= 0) return false;
  char reply[8] = {};
  return ::read(fd.get(), reply, sizeof reply) >= 2 && std::string_view(reply, 2) == "ok";
}

}  // namespace

Result<std::pair<InstanceLock::Outcome, std::unique_ptr<InstanceLock>>> InstanceLock::acquire(
    const fs::path& data_root, Request request) {
  const fs::path lock_path = data_root / "shell.lock";
  const fs::path socket_path = data_root / "shell.sock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) return io_error("opening " + lock_path.string());
  // The kernel drops this lock when its last descriptor closes, even after a crash, so a leftover
  // lock file blocks nobody. Without LOCK_NB a second start would hang here instead of asking the
  // first.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return io_error("locking " + lock_path.string());
    const Outcome outcome = ask(socket_path, request) ? Outcome::kOtherRunning : Outcome::kOtherSilent;
    return std::pair{outcome, std::unique_ptr<InstanceLock>()};
  }

  // From here on this process holds the lock. An early return closes the descriptor and so frees
  // the folder for the next start.
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());
  ::unlink(socket_path.c_str());  // left by a shell that ended; we hold the lock now
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return io_error("creating " + socket_path.string());
  // bind creates the socket file with the permissions the umask leaves: 0777 without 0177 is 0600,
  // the owner alone. The mask belongs to the whole process, so it is put back at once.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(socket.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address);
  ::umask(old_mask);
  if (bound != 0) return io_error("binding " + socket_path.string());
  // From now on the kernel accepts connections into a queue, so a second start can connect and
  // wait before the listening thread runs.
  if (::listen(socket.get(), 4) != 0) return io_error("listening on " + socket_path.string());
  return std::pair{Outcome::kAcquired,
                   std::unique_ptr<InstanceLock>(new InstanceLock(std::move(lock), std::move(socket)))};
}

// The thread uses the descriptor without owning it, so this object has to outlive the returned
// thread. The callback runs on that thread, and a slow one holds up later requests.
std::jthread InstanceLock::listen(std::function<void(Request)> on_request) {
  return std::jthread([fd = socket_.get(), on_request = std::move(on_request)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd wait{fd, POLLIN, 0};
      // Waking every 200 ms lets the loop notice a stop request even when nobody connects.
      if (::poll(&wait, 1, 200) <= 0) continue;
      UniqueFd peer(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      ucred credentials{};
      socklen_t size = sizeof credentials;
      // The kernel supplies the peer's user id, so the peer cannot choose it.
      if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
          credentials.uid != ::getuid()) {
        continue;
      }
      pollfd readable{peer.get(), POLLIN, 0};
      // A peer that connects and sends nothing holds up the others for two seconds at most.
      if (::poll(&readable, 1, 2000) <= 0) continue;
      char request[16] = {};
      const ssize_t got = ::read(peer.get(), request, sizeof request - 1);
      const std::string_view word(request, got > 0 ? static_cast<size_t>(got) : 0);
      std::optional<Request> asked;
      if (word.starts_with("show")) asked = Request::kShow;
      else if (word.starts_with("toggle")) asked = Request::kToggle;
      // An unknown word gets no reply; the connection just closes, and the asking side reports
      // silence.
      if (asked) {
        on_request(*asked);
        (void)!::write(peer.get(), "ok\n", 3);
      }
    }
  });
}

}  // namespace voruduv_shell
