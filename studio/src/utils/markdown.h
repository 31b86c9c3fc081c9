#pragma once

#include <string>
#include <string_view>

namespace voruduv_studio::utils::markdown {

// Entry markdown as HTML safe to insert into a page: CommonMark plus tables and task lists, raw
// HTML dropped (text between inline tags stays), and link and image targets that could run script
// replaced by "#". Bodies come from speech recognition, a language model and peer studios, so
// none of them is trusted. Never fails; pure and thread-safe.
std::string render_markdown(std::string_view text);

// True when the target, as a browser would read it, starts with "javascript:", "vbscript:" or
// "data:" in any case; surrounding white space and embedded tabs and line breaks don't hide it.
bool is_unsafe_url(std::string_view url);

}  // namespace voruduv_studio::utils::markdown
