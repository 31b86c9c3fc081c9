#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/error.h"

// Turns the web interface's source tree into the file set the studio embeds: pages filled from
// their partials, assets renamed by their content hash with every reference rewritten.
namespace voruduv_studio::web_pack {

struct SourceFile {
  std::string contents;
  std::optional<uint64_t> last_modified;
  std::optional<uint64_t> created;
};

struct PackedFile {
  std::string path;  // inside the set: "index.html", "assets/api.1a2b3c4d.js"
  std::string contents;
  std::optional<uint64_t> last_modified;
  std::optional<uint64_t> created;
};

// Sources keyed by their path below the web root ("index.html", "assets/api.js",
// "partials/head.html"). Pages are the ".html" files outside "assets/" and "partials/"; assets
// are the files under "assets/". `<!--#include NAME-->` in a page or partial stands for
// "partials/NAME". A reference "/app/assets/NAME" names the asset "assets/NAME" and is rewritten
// to its hashed name; a reference to a missing asset or a cycle of references is an error.
// The result is sorted by path bytes.
Result<std::vector<PackedFile>> pack(const std::map<std::string, SourceFile>& sources);

// Reads the tree below `root`, skipping "tests/", dot files and licence texts.
Result<std::map<std::string, SourceFile>> read_tree(const std::filesystem::path& root);

// C++ source defining `WebDist::files()` over the packed set.
std::string emit_table(const std::vector<PackedFile>& files);

}  // namespace voruduv_studio::web_pack
