/*
 * Starts a child program directly, gathers what it writes to two pipes and reports how it ended,
 * all under one deadline. run() wires the child's standard streams, spawns it, then alternates
 * poll and read until both pipes are finished, and after that waits for the exit. A ChildGuard
 * holds the process id from the spawn onwards, so each early return after that point kills and
 * reaps the child.
 */
#include "utils/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "utils/files.h"

extern char** environ;

namespace voruduv_studio::utils::process {
namespace {

using files::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC closes these descriptors when the child executes its program, which leaves it the
  // copies that run() places on 1 and 2.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(ErrorKind::kIo, errno_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns posix_spawn_file_actions_t.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Reaps the child if the run ends early, killing it first, so no zombie or stray process stays.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    // wait_until() sets pid_ to -1 once the child is reaped. The system may then give the number
    // to another process, which must not be signalled here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Waits for the exit until the deadline; none when the child is still running then.
  Result<std::optional<int>> wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      int status = 0;
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return status;
      }
      if (done < 0 && errno != EINTR) return fail(ErrorKind::kIo, errno_text(errno));
      // Success with an empty optional means time ran out; an error result means waitpid itself
      // failed.
      if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
      usleep(2000);
    }
  }

 private:
  pid_t pid_;
};

}  // namespace

Result<Output> run(std::span<const std::string> argv, std::chrono::milliseconds time_limit) {
  if (argv.empty()) return fail(ErrorKind::kInvalid, "empty argument vector");
  auto out_pipe = make_pipe();
  if (!out_pipe) return wrap(std::move(out_pipe), "creating pipe");
  auto err_pipe = make_pipe();
  if (!err_pipe) return wrap(std::move(err_pipe), "creating pipe");

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), 2);

  // The pointers refer to the strings in argv, and the null entry marks the end of the vector for
  // the spawn call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (rc != 0) return fail(ErrorKind::kIo, errno_text(rc));
  ChildGuard child(pid);
  // A pipe reports end of stream once no write end is open, so a copy kept here would hold the
  // loop below until the deadline.
  out_pipe->write = UniqueFd();
  err_pipe->write = UniqueFd();

  Output output;
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  pollfd fds[2] = {{out_pipe->read.get(), POLLIN, 0}, {err_pipe->read.get(), POLLIN, 0}};
  std::string* sinks[2] = {&output.out, &output.err};
  int open_streams = 2;
  while (open_streams > 0) {
    // Recomputed on each pass, so the limit covers the whole run and not each poll. Less than one
    // millisecond left rounds down to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail(ErrorKind::kUnavailable,
                  "timed out after " + std::to_string(time_limit.count()) + " ms");
    }
    int ready = poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::kIo, errno_text(errno));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips entries with a negative descriptor, so the other stream can go on alone. A
        // read error other than EINTR ends the stream the same way.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // A child can close both streams and keep running, so the exit is awaited separately, under the
  // same deadline.
  auto status = child.wait_until(deadline);
  if (!status) return wrap(std::move(status), "waiting for child");
  if (!*status) {
    return fail(ErrorKind::kUnavailable,
                "timed out after " + std::to_string(time_limit.count()) + " ms");
  }
  if (WIFEXITED(**status)) output.exit_code = WEXITSTATUS(**status);
  return output;
}

}  // namespace voruduv_studio::utils::process
