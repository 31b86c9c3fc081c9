/*
 * Recognises a model's chat format from marker strings in its template source and writes prompts
 * for it with fixed code; the template itself is never executed. The recognised format and a flag
 * for dated Llama-3 system turns are all that render needs later. Each prompt holds one system and
 * one user turn and ends with the opening of the model's turn, so generation continues from there.
 */
#include "llm_engine/chat_template.h"

#include <array>
#include <ctime>

namespace llm_engine {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Length of the whitespace character at the start of `s`, or 0.
size_t whitespace_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  // Besides the usual ASCII blanks this takes the separators 0x1C to 0x1F, which isspace in the C
  // locale does not.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) return 1;
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
      "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
      "\xE3\x80\x80"};
  for (std::string_view w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

// Length of the whitespace character that ends `s`, or 0.
size_t whitespace_before_end(std::string_view s) {
  // No listed character is longer than three bytes. The match must span the whole tail: for text
  // ending in C2 A0, the tail A0 matches nothing and the two-byte tail gives 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (whitespace_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string today_for_llama3() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // UTC keeps the date independent of the machine's time zone, and gmtime_r writes to the local
  // struct, so concurrent calls share no buffer.
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%d %b %Y", &utc);
  return buffer;
}

}  // namespace

std::string trim_whitespace(std::string_view text) {
  while (size_t n = whitespace_at(text)) text.remove_prefix(n);
  while (size_t n = whitespace_before_end(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string_view chat_format_name(ChatFormat format) {
  switch (format) {
    case ChatFormat::kGemma4: return "Gemma 4";
    case ChatFormat::kChatMl: return "ChatML";
    case ChatFormat::kLlama2: return "Llama-2";
    case ChatFormat::kLlama3: return "Llama-3";
  }
  return "unknown";
}

Result<ChatTemplate> ChatTemplate::recognise(std::string_view source) {
  if (source.empty()) return fail(ErrorKind::kUnsupported, "the chat template is empty");
  // Both markers of a pair must be present, and the first matching pair decides, so the order of
  // these tests matters for a source that holds markers of several formats.
  if (contains(source, "<|turn>") && contains(source, "<turn|>")) return ChatTemplate(ChatFormat::kGemma4, false);
  if (contains(source, "<|start_header_id|>") && contains(source, "<|end_header_id|>")) {
    // The second argument records whether the template mentions the knowledge date; render then
    // puts the two date lines before the system text.
    return ChatTemplate(ChatFormat::kLlama3, contains(source, "Cutting Knowledge Date"));
  }
  if (contains(source, "<|im_start|>") && contains(source, "<|im_end|>")) return ChatTemplate(ChatFormat::kChatMl, false);
  if (contains(source, "[INST]") && contains(source, "<<SYS>>")) return ChatTemplate(ChatFormat::kLlama2, false);
  return fail(ErrorKind::kUnsupported,
              "the chat template is none of the known formats (Gemma 4, ChatML, Llama-2, Llama-3)");
}

std::string ChatTemplate::render(std::string_view system, std::string_view user, std::string_view bos_text,
                                 bool drop_leading_bos) const {
  std::string out(bos_text);
  switch (format_) {
    case ChatFormat::kGemma4:
      out += "<|turn>system\n" + trim_whitespace(system) + "<turn|>\n";
      out += "<|turn>user\n" + trim_whitespace(user) + "<turn|>\n";
      // The thought channel is opened and closed at once, so generation starts after an empty
      // thought.
      out += "<|turn>model\n<|channel>thought\n<channel|>";
      break;
    case ChatFormat::kChatMl:
      out.clear();  // ChatML turns carry no BOS text
      out += "<|im_start|>system\n" + std::string(system) + "<|im_end|>\n";
      out += "<|im_start|>user\n" + std::string(user) + "<|im_end|>\n";
      out += "<|im_start|>assistant\n";
      break;
    case ChatFormat::kLlama2:
      // The system block is folded into the first user turn, and the whole turn is stripped.
      out += "[INST] " + trim_whitespace("<<SYS>>\n" + std::string(system) + "\n<</SYS>>\n\n" + std::string(user)) +
             " [/INST]";
      break;
    case ChatFormat::kLlama3: {
      std::string system_text = trim_whitespace(system);
      if (dated_system_) {
        // Today's date goes into the prompt, so the same messages can give different tokens on
        // another day.
        system_text = "Cutting Knowledge Date: December 2023\nToday Date: " + today_for_llama3() + "\n\n" + system_text;
      }
      out += "<|start_header_id|>system<|end_header_id|>\n\n" + system_text + "<|eot_id|>";
      out += "<|start_header_id|>user<|end_header_id|>\n\n" + trim_whitespace(user) + "<|eot_id|>";
      out += "<|start_header_id|>assistant<|end_header_id|>\n\n";
      break;
    }
  }
  // ChatML output was cleared of the BOS text above, so the prefix is compared before anything is
  // erased.
  if (drop_leading_bos && !bos_text.empty() && std::string_view(out).starts_with(bos_text)) {
    out.erase(0, bos_text.size());
  }
  return out;
}

}  // namespace llm_engine
