/*
 * Places a fake wg executable ahead of the real one by changing this process's environment, then
 * exchanges plain files with it in a temporary directory. Since PATH is process-wide, objects of
 * this class must be destroyed in reverse order of creation for the right value to come back.
 */
#include "fakes/fake_wg.h"

#include <fstream>
#include <sstream>

namespace voruduv_studio::testing {

FakeWg::FakeWg() {
  std::filesystem::create_directories(dir_ / "bin");
  std::filesystem::copy_file(std::filesystem::path(OSTRELLE_SOURCE_DIR) / "studio/tests/fakes/wg",
                             dir_ / "bin/wg");
  std::filesystem::permissions(dir_ / "bin/wg", std::filesystem::perms::owner_all);
  if (const char* old = std::getenv("PATH")) {
    had_path_ = true;
    old_path_ = old;
  }
  path_ = (dir_ / "bin").string() + (had_path_ ? ":" + old_path_ : "");
  setenv("PATH", path_.c_str(), 1);
  setenv("FAKE_WG_DIR", dir_.path().c_str(), 1);
}

FakeWg::~FakeWg() {
  // An unset PATH is told apart from an empty one, so it is unset again.
  if (had_path_) {
    setenv("PATH", old_path_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  unsetenv("FAKE_WG_DIR");
}

void FakeWg::answer(const std::string& name, const std::string& content) const {
  std::ofstream(dir_ / name, std::ios::binary) << content;
}

std::vector<std::vector<std::string>> FakeWg::runs() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream log(dir_ / "log");
  // One line is one run, with tabs between arguments: "show", tab, "wg0" gives {"show", "wg0"}.
  // Without a log file the result is empty.
  for (std::string line; std::getline(log, line);) {
    std::vector<std::string> args;
    std::stringstream fields(line);
    for (std::string arg; std::getline(fields, arg, '\t');)
      args.push_back(arg);
    out.push_back(std::move(args));
  }
  return out;
}

}  // namespace voruduv_studio::testing
