/*
 * Starts child programs for tests and, in run_process, waits for them and collects their output.
 * spawn_process builds the environment and argument arrays, points the three standard streams at
 * files and returns at once. run_process gives it two files under the scratch directory, reaps the
 * child and only then reads them back.
 */
#include "support/process.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "utils/files.h"

extern char** environ;

namespace voruduv_studio::testing {

pid_t spawn_process(const std::vector<std::string>& argv,
                    const std::map<std::string, std::string>& env,
                    const std::filesystem::path& out_path, const std::filesystem::path& err_path) {
  std::vector<std::string> env_strings;
  // An inherited variable that `env` also names is left out, so it never appears twice: with
  // PATH=/x in `env`, the inherited PATH=/usr/bin is skipped and PATH=/x is added below.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(std::move(entry));
  }
  for (const auto& [key, value] : env)
    env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  // The pointers lead into env_strings, which must not grow after this, since a reallocation would
  // leave them dangling.
  for (auto& s : env_strings)
    envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args)
    argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns its error code rather than setting errno, and run_process reads errno.
    errno = rc;
    return -1;
  }
  return pid;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::filesystem::path& scratch) {
  ProcessResult result;
  const auto out_path = scratch / "stdout.txt";
  const auto err_path = scratch / "stderr.txt";
  pid_t pid = spawn_process(argv, env, out_path, err_path);
  if (pid < 0) {
    result.err = std::string("spawn failed: ") + std::strerror(errno);
    return result;
  }
  int status = 0;
  // Only an interruption by a signal repeats the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = utils::files::read_file(out_path).value_or("");
  result.err = utils::files::read_file(err_path).value_or("");
  return result;
}

}  // namespace voruduv_studio::testing
