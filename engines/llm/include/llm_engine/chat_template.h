#pragma once

#include <string>
#include <string_view>

#include "llm_engine/error.h"

namespace llm_engine {

// The chat formats this engine can render. A model's Jinja template is recognised as one of them
// by its marker texts; no general template interpreter is run.
enum class ChatFormat { kGemma4, kChatMl, kLlama2, kLlama3 };

std::string_view chat_format_name(ChatFormat format);

class ChatTemplate {
 public:
  // Recognises `source` (the tokenizer.chat_template text). A template that is none of the known
  // formats is an error naming the problem, never a guess.
  static Result<ChatTemplate> recognise(std::string_view source);

  ChatFormat format() const { return format_; }

  // A system and a user message followed by the opening of the assistant's turn, exactly as the
  // model's template renders them (Gemma 4 with thinking off). `bos_text` is the BOS token's text;
  // when `drop_leading_bos` the leading BOS text is left out, since the tokenizer adds the token.
  std::string render(std::string_view system, std::string_view user, std::string_view bos_text,
                     bool drop_leading_bos) const;

 private:
  ChatTemplate(ChatFormat format, bool dated_system) : format_(format), dated_system_(dated_system) {}
  ChatFormat format_;
  bool dated_system_;  // Llama 3.1 and later put a knowledge-cutoff header into the system turn
};

// Text with leading and trailing whitespace removed, as the templates' trim/strip filters do
// (Unicode whitespace included).
std::string trim_whitespace(std::string_view text);

}  // namespace llm_engine
