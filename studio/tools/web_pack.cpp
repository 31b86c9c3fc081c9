#include "tools/web_pack.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "utils/random.h"
#include "utils/sha256.h"

namespace voruduv_studio::web_pack {
namespace {

constexpr std::string_view kAssetRef = "/app/assets/";
constexpr std::string_view kIncludeOpen = "<!--#include ";
constexpr std::string_view kIncludeClose = "-->";

bool is_asset(const std::string& path) { return path.starts_with("assets/"); }
// The one file browsers ask for by a fixed name: packed under it, never hashed.
bool is_fixed_name(const std::string& path) { return path == "favicon.ico"; }
bool is_partial(const std::string& path) { return path.starts_with("partials/"); }
bool is_text(const std::string& path) {
  return path.ends_with(".html") || path.ends_with(".js") || path.ends_with(".mjs") ||
         path.ends_with(".css") || path.ends_with(".svg");
}

bool is_ref_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '/';
}

// Every "/app/assets/NAME" in the text: (offset of the reference, source path "assets/NAME").
std::vector<std::pair<size_t, std::string>> asset_refs(const std::string& text) {
  std::vector<std::pair<size_t, std::string>> refs;
  for (size_t at = text.find(kAssetRef); at != std::string::npos; at = text.find(kAssetRef, at + 1)) {
    size_t end = at + kAssetRef.size();
    while (end < text.size() && is_ref_char(text[end])) ++end;
    refs.emplace_back(at, "assets/" + text.substr(at + kAssetRef.size(), end - at - kAssetRef.size()));
  }
  return refs;
}

Result<std::string> expand_includes(const std::map<std::string, SourceFile>& sources,
                                           const std::string& path, int depth) {
  if (depth > 8) return fail(ErrorKind::kInvalid, "includes nested too deep");
  const std::string& text = sources.at(path).contents;
  std::string out;
  size_t done = 0;
  for (size_t at = text.find(kIncludeOpen); at != std::string::npos;
       at = text.find(kIncludeOpen, done)) {
    size_t close = text.find(kIncludeClose, at);
    if (close == std::string::npos) return fail(ErrorKind::kInvalid, "unterminated include");
    std::string name = text.substr(at + kIncludeOpen.size(), close - at - kIncludeOpen.size());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::string partial = "partials/" + name;
    if (!sources.contains(partial))
      return fail(ErrorKind::kNotFound, "no partial " + partial);
    auto inner = expand_includes(sources, partial, depth + 1);
    if (!inner) return wrap(std::move(inner), "including " + partial);
    out += text.substr(done, at - done);
    out += *inner;
    done = close + kIncludeClose.size();
  }
  out += text.substr(done);
  return out;
}

// "assets/api.js" -> "assets/api.1a2b3c4d.js"; fonts -> "assets/fonts/<16 hex>.woff2".
std::string hashed_name(const std::string& path, const std::string& contents) {
  std::string hex = utils::sha256_hex(contents);
  size_t slash = path.rfind('/');
  std::string dir = path.substr(0, slash + 1);
  std::string file = path.substr(slash + 1);
  if (path.starts_with("assets/fonts/") && file.ends_with(".woff2"))
    return dir + hex.substr(0, 16) + ".woff2";
  size_t dot = file.find('.');
  if (dot == std::string::npos) return dir + file + "." + hex.substr(0, 8);
  return dir + file.substr(0, dot) + "." + hex.substr(0, 8) + file.substr(dot);
}

std::string rewrite(const std::string& text, const std::map<std::string, std::string>& names) {
  std::string out;
  size_t done = 0;
  for (const auto& [at, target] : asset_refs(text)) {
    out.append(text, done, at - done);
    out += "/app/" + names.at(target);
    done = at + std::string_view("/app/").size() + target.size();
  }
  out.append(text, done);
  return out;
}

}  // namespace

Result<std::vector<PackedFile>> pack(const std::map<std::string, SourceFile>& sources) {
  std::map<std::string, std::string> texts;  // pages and assets after includes
  for (const auto& [path, source] : sources) {
    if (is_partial(path)) continue;
    if (!is_asset(path) && !path.ends_with(".html") && !is_fixed_name(path)) continue;
    if (is_text(path)) {
      auto expanded = expand_includes(sources, path, 0);
      if (!expanded) return wrap(std::move(expanded), "packing " + path);
      texts[path] = std::move(*expanded);
    } else {
      texts[path] = source.contents;
    }
  }

  // Leaf assets first, so every importer is hashed over its dependencies' final names.
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> rewritten;
  std::set<std::string> visiting;
  std::function<Status(const std::string&)> visit = [&](const std::string& path) -> Status {
    if (rewritten.contains(path)) return {};
    if (visiting.contains(path)) return fail(ErrorKind::kInvalid, "reference cycle through " + path);
    visiting.insert(path);
    const std::string& text = texts.at(path);
    if (is_text(path)) {
      for (const auto& [at, target] : asset_refs(text)) {
        if (!texts.contains(target) || !is_asset(target))
          return fail(ErrorKind::kNotFound, path + " refers to missing " + target);
        if (auto done = visit(target); !done) return wrap(std::move(done.error()), "in " + path);
      }
    }
    std::string out = is_text(path) ? rewrite(text, names) : text;
    names[path] = is_asset(path) ? hashed_name(path, out) : path;
    rewritten[path] = std::move(out);
    visiting.erase(path);
    return {};
  };
  for (const auto& [path, text] : texts) {
    if (auto done = visit(path); !done) return std::unexpected(std::move(done.error()));
  }

  std::vector<PackedFile> out;
  for (auto& [path, contents] : rewritten) {
    const SourceFile& source = sources.at(path);
    out.push_back({names.at(path), std::move(contents), source.last_modified, source.created});
  }
  std::sort(out.begin(), out.end(),
            [](const PackedFile& a, const PackedFile& b) { return a.path < b.path; });
  return out;
}

Result<std::map<std::string, SourceFile>> read_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, SourceFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail(ErrorKind::kIo, "reading " + root.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(ErrorKind::kIo, "walking " + root.string() + ": " + ec.message());
    std::string rel = fs::relative(it->path(), root).generic_string();
    std::string name = it->path().filename().string();
    if (it->is_directory()) {
      if (rel == "tests" || name.starts_with(".") || name == "node_modules")
        it.disable_recursion_pending();
      continue;
    }
    if (name.starts_with(".") || name.ends_with(".txt") || name.ends_with(".md")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (!in) return fail(ErrorKind::kIo, "reading " + it->path().string());
    SourceFile file{buffer.str(), std::nullopt, std::nullopt};
    struct statx sx {};
    if (statx(AT_FDCWD, it->path().c_str(), 0, STATX_MTIME | STATX_BTIME, &sx) == 0) {
      file.last_modified = static_cast<uint64_t>(sx.stx_mtime.tv_sec);
      file.created = (sx.stx_mask & STATX_BTIME) != 0 ? static_cast<uint64_t>(sx.stx_btime.tv_sec)
                                                       : *file.last_modified;
    }
    out.emplace(rel, std::move(file));
  }
  return out;
}

std::string emit_table(const std::vector<PackedFile>& files) {
  std::string out =
      "// Generated from web/ by web_pack; do not edit.\n"
      "#include \"handlers/app_files.h\"\n\n"
      "namespace voruduv_studio::handlers::app_files {\nnamespace {\n\n";
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < files.size(); ++i) {
    // One spare byte so that an empty file still makes a valid array.
    out += "const unsigned char kData" + std::to_string(i) + "[] = {";
    for (size_t b = 0; b < files[i].contents.size(); ++b) {
      if (b % 24 == 0) out += "\n";
      auto byte = static_cast<uint8_t>(files[i].contents[b]);
      out += "0x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      out += ',';
    }
    out += "0};\n";
  }
  out += "\nconst EmbeddedFile kFiles[] = {\n";
  auto time_text = [](const std::optional<uint64_t>& t) {
    return t ? "std::optional<uint64_t>(" + std::to_string(*t) + "u)" : std::string("std::nullopt");
  };
  for (size_t i = 0; i < files.size(); ++i) {
    const PackedFile& f = files[i];
    utils::Sha256Digest digest = utils::sha256(f.contents);
    std::string digest_text;
    for (uint8_t byte : digest) {
      digest_text += "0x";
      digest_text += kHex[byte >> 4];
      digest_text += kHex[byte & 15];
      digest_text += ',';
    }
    out += "    {\"" + f.path + "\", " + time_text(f.last_modified) + ", " + time_text(f.created) +
           ", {" + digest_text + "}, std::string_view(reinterpret_cast<const char*>(kData" +
           std::to_string(i) + "), " + std::to_string(f.contents.size()) + "u)},\n";
  }
  if (files.empty()) out += "    {}\n";
  out += "};\n\n}  // namespace\n\n";
  out += "std::span<const EmbeddedFile> WebDist::files() {\n";
  out += files.empty() ? "  return {};\n" : "  return kFiles;\n";
  out += "}\n\n}  // namespace voruduv_studio::handlers::app_files\n";
  return out;
}

}  // namespace voruduv_studio::web_pack
