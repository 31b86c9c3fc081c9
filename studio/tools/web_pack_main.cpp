/*
 * Runs read_tree, pack and emit_table in turn, each fed by the one before, and stops at the first
 * error, before the output path is touched.
 */
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/web_pack.h"

// web_pack WEB_ROOT OUTPUT.cpp: writes the embedded file table; exits 1 with the error otherwise.
int main(int argc, char** argv) {
  using namespace voruduv_studio;
  if (argc != 3) {
    std::fprintf(stderr, "usage: web_pack WEB_ROOT OUTPUT.cpp\n");
    return 2;
  }
  auto sources = web_pack::read_tree(argv[1]);
  if (!sources) {
    std::fprintf(stderr, "web_pack: %s\n", sources.error().message().c_str());
    return 1;
  }
  auto files = web_pack::pack(*sources);
  if (!files) {
    std::fprintf(stderr, "web_pack: %s\n", files.error().message().c_str());
    return 1;
  }
  std::string table = web_pack::emit_table(*files);
  // Sits beside the output, "t.cpp" giving "t.cpp.tmp", so the rename stays in one directory and
  // an earlier table keeps its place until then.
  std::filesystem::path tmp = std::string(argv[2]) + ".tmp";
  {
    // The enclosing block ends the stream's life, which flushes and closes it before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << table;
    if (!out) {
      std::fprintf(stderr, "web_pack: writing %s\n", tmp.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, argv[2], ec);
  if (ec) {
    std::fprintf(stderr, "web_pack: renaming %s: %s\n", tmp.c_str(), ec.message().c_str());
    return 1;
  }
  return 0;
}
