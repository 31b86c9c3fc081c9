#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>

// What a studio holds of its entries, to compare two studios after a sync: per entry directory,
// the bytes of each of its files, a ledger as its lines in sorted order (the order lines were
// appended in differs between studios; a line held twice still shows).
namespace voruduv_studio::testing {

using Holding = std::map<std::string, std::map<std::string, std::string>>;

inline Holding holding(const std::filesystem::path& data_root) {
  Holding out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(data_root / "entries", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    const auto& path = it->path();
    const std::string entry = path.parent_path().filename().string();
    // The day's markdown rendering lives beside the entry directories.
    if (!it->is_regular_file(ignored) || entry.size() != 36) continue;
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (path.filename() == "ledger.jsonl") {
      std::multiset<std::string> lines;
      std::istringstream text(bytes);
      for (std::string line; std::getline(text, line);) lines.insert(line);
      bytes.clear();
      for (const auto& line : lines) bytes += line + "\n";
    }
    out[entry][path.filename().string()] = std::move(bytes);
  }
  return out;
}

}  // namespace voruduv_studio::testing
