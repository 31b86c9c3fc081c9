// The markdown renderer, which shows transcripts and peers' texts in the pages.
#include "input.h"
#include "utils/markdown.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)voruduv_studio::utils::markdown::render_markdown(text);
  (void)voruduv_studio::utils::markdown::is_unsafe_url(text);
  return 0;
}
