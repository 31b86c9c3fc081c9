#include "utils/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "utils/utf8.h"

namespace voruduv_studio::utils::markdown {
namespace {

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
struct CharsDeleter {
  void operator()(char* text) const { std::free(text); }
};

// The library's own registration guard is a plain flag, so two first calls could race.
void register_extensions() {
  static std::once_flag once;
  std::call_once(once, [] { cmark_gfm_core_extensions_ensure_registered(); });
}

// Unicode White_Space, plus the other C0 controls that a browser also strips from the ends of a URL.
bool is_trimmed(char32_t c) {
  if (c <= 0x20) return true;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  while (auto c = decode_utf8_front(text)) {
    if (!is_trimmed(c->code)) break;
    text.remove_prefix(c->length);
  }
  while (auto c = decode_utf8_back(text)) {
    if (!is_trimmed(c->code)) break;
    text.remove_suffix(c->length);
  }
  return text;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

// Drops raw HTML and defuses unsafe targets in place. Nodes are removed after the walk, since
// freeing a node under a live iterator is not allowed.
void filter(cmark_node* root) {
  std::vector<cmark_node*> raw_html;
  std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(root));
  for (cmark_event_type event = cmark_iter_next(iter.get()); event != CMARK_EVENT_DONE;
       event = cmark_iter_next(iter.get())) {
    if (event != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter.get());
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE:
        raw_html.push_back(node);
        break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: {
        const char* url = cmark_node_get_url(node);
        if (url != nullptr && is_unsafe_url(url)) cmark_node_set_url(node, "#");
        break;
      }
      default:
        break;
    }
  }
  iter.reset();
  for (cmark_node* node : raw_html) cmark_node_free(node);
}

}  // namespace

bool is_unsafe_url(std::string_view url) {
  // Browsers drop tabs and line breaks anywhere in a URL before reading its scheme.
  std::string cleaned;
  cleaned.reserve(url.size());
  for (char c : trim(url)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // ASCII folding is enough: no other character lowercases into the letters of these prefixes
  // followed by their colon.
  for (std::string_view prefix : {"javascript:", "vbscript:", "data:"}) {
    if (starts_with_ignoring_ascii_case(cleaned, prefix)) return true;
  }
  return false;
}

std::string render_markdown(std::string_view text) {
  register_extensions();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  for (const char* name : {"table", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, NodeDeleter> root(cmark_parser_finish(parser.get()));
  if (!root) return {};
  filter(root.get());
  // The filter has already removed raw HTML and script targets. The renderer's own safe mode
  // would also blank targets such as file: or data: images with an empty href, where the rule
  // here is "#" for the script-capable schemes and everything else left alone.
  std::unique_ptr<char, CharsDeleter> html(cmark_render_html(
      root.get(), CMARK_OPT_UNSAFE, cmark_parser_get_syntax_extensions(parser.get())));
  return html ? std::string(html.get()) : std::string();
}

}  // namespace voruduv_studio::utils::markdown
