#include "utils/markdown.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include "utils/text.h"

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

// Browsers strip white space and every C0 control from the ends of a URL before reading it.
std::string_view trim_url(std::string_view url) {
  for (;;) {
    std::string_view trimmed = text::trim(url);
    while (!trimmed.empty() && static_cast<uint8_t>(trimmed.front()) <= 0x20)
      trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<uint8_t>(trimmed.back()) <= 0x20)
      trimmed.remove_suffix(1);
    if (trimmed.size() == url.size()) return trimmed;
    url = trimmed;
  }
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
  for (cmark_node* node : raw_html)
    cmark_node_free(node);
}

}  // namespace

bool is_unsafe_url(std::string_view url) {
  // Browsers also drop tabs and line breaks inside a URL before reading its scheme.
  std::string cleaned;
  cleaned.reserve(url.size());
  for (char c : trim_url(url)) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  }
  // ASCII folding is enough: no other character lowercases into the letters of these prefixes.
  cleaned = text::ascii_lower(cleaned);
  for (std::string_view prefix : {"javascript:", "vbscript:", "data:"}) {
    if (cleaned.starts_with(prefix)) return true;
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
