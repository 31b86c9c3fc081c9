/*
 * Decides which tokens may come next and follows the ones chosen. The parse position is a grammar
 * state plus a possibly unfinished UTF-8 character. allowed() tries tokens on copies of that pair
 * through apply(), and accept() runs the same trial and then commits it. Token texts are cached up
 * front, because the whole vocabulary is scanned on each allowed() call.
 */
#include "json_constraint.h"

#include "utf8.h"

namespace llm_engine {
namespace {

// Whether `text` is whole UTF-8 characters none of which needs escaping in a JSON string.
bool plain_string_text(std::string_view text) {
  // Must admit only characters the grammar's string rule takes unescaped, since allowed() skips
  // the trial for such tokens.
  if (text.empty()) return false;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
      ++i;
      continue;
    }
    const size_t n = utf8_length(c);
    // Leads whose second byte has narrower bounds are left to the full check.
    if (n == 1 || c < 0xC2 || c > 0xF4 || c == 0xE0 || c == 0xED || c == 0xF0 || c == 0xF4 || i + n > text.size()) {
      return false;
    }
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

// The tokenizer is held by reference and must outlive this object.
JsonConstraint::JsonConstraint(const Tokenizer& tokenizer)
    : tokenizer_(tokenizer), state_(json_grammar::Grammar::json_object()) {
  const size_t n = tokenizer.size();
  pieces_.resize(n);
  plain_.resize(n);
  for (size_t id = 0; id < n; ++id) {
    pieces_[id] = tokenizer.piece(static_cast<TokenId>(id));
    plain_[id] = plain_string_text(pieces_[id]);
  }
}

// Works on copies, so a rejected token leaves the members untouched. The grammar sees whole code
// points only.
std::optional<std::pair<json_grammar::State, JsonConstraint::Utf8>> JsonConstraint::apply(std::string_view bytes) const {
  json_grammar::State state = state_;
  Utf8 u = pending_;
  for (unsigned char b : bytes) {
    if (u.remaining > 0) {
      if (b < u.low || b > u.high) return std::nullopt;
      // Only the second byte of a character can have narrower bounds; later ones use the full
      // range.
      u.low = 0x80;
      u.high = 0xBF;
      // E2 82 AC builds up as 0x02, 0x82, 0x20AC.
      u.code_point = u.code_point << 6 | (b & 0x3F);
      if (--u.remaining == 0 && !state.advance(u.code_point)) return std::nullopt;
      continue;
    }
    if (b < 0x80) {
      if (!state.advance(b)) return std::nullopt;
    } else if (b >= 0xC2 && b <= 0xDF) {
      u = Utf8{static_cast<uint32_t>(b & 0x1F), 1};
    } else if (b >= 0xE0 && b <= 0xEF) {
      u = Utf8{static_cast<uint32_t>(b & 0x0F), 2, static_cast<uint8_t>(b == 0xE0 ? 0xA0 : 0x80),
               static_cast<uint8_t>(b == 0xED ? 0x9F : 0xBF)};
    } else if (b >= 0xF0 && b <= 0xF4) {
      u = Utf8{static_cast<uint32_t>(b & 0x07), 3, static_cast<uint8_t>(b == 0xF0 ? 0x90 : 0x80),
               static_cast<uint8_t>(b == 0xF4 ? 0x8F : 0xBF)};
    } else {
      // Stray continuation bytes, C0, C1 and anything above F4 cannot start a character.
      return std::nullopt;
    }
  }
  // A character still being spelled out must be one the grammar can take here.
  if (u.remaining > 0 && !state.accepts_first(0x100)) return std::nullopt;
  return std::make_pair(std::move(state), u);
}

void JsonConstraint::allowed(std::vector<bool>& allowed, int budget) const {
  const size_t n = pieces_.size();
  allowed.assign(n, false);
  // Inside a string, ordinary characters leave the parse state as it is, so tokens made only of
  // them need no trial.
  bool in_string = false;
  if (pending_.remaining == 0) {
    json_grammar::State probe = state_;
    in_string = probe.advance('a') && probe == state_;
  }
  const auto fits = [budget](const json_grammar::State& s, const Utf8& u) {
    return budget < 0 || s.closing_length() + (u.remaining > 0 ? 1 : 0) <= budget;
  };
  // Plain tokens do not change the state, so one budget check serves them all.
  const bool unchanged_fits = fits(state_, pending_);
  std::vector<bool> first(128, false);
  for (uint32_t c = 0; c < 128; ++c) first[c] = state_.accepts_first(c);
  // 0x100 can stand for every non-ASCII character because the grammar's ranges all end at or below
  // 0x7F: it takes all of them or none.
  const bool non_ascii = state_.accepts_first(0x100);
  for (size_t id = 0; id < n; ++id) {
    const auto token = static_cast<TokenId>(id);
    if (tokenizer_.is_end_of_generation(token)) {
      allowed[id] = state_.complete() && pending_.remaining == 0;
      continue;
    }
    const std::string& piece = pieces_[id];
    if (piece.empty()) continue;
    if (in_string && plain_[id]) {
      allowed[id] = unchanged_fits;
      continue;
    }
    const auto lead = static_cast<unsigned char>(piece[0]);
    // Rejects most impossible tokens by their first byte, without copying the state. In
    // mid-character that byte is a continuation byte, so the shortcut does not apply.
    if (pending_.remaining == 0 && (lead < 0x80 ? !first[lead] : !non_ascii)) continue;
    const auto next = apply(piece);
    allowed[id] = next && fits(next->first, next->second);
  }
}

bool JsonConstraint::accept(TokenId id) {
  if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) return false;
  if (tokenizer_.is_end_of_generation(id)) return state_.complete();
  auto next = apply(pieces_[id]);
  if (!next) return false;
  // Both halves are replaced together, and only after the whole token passed.
  state_ = std::move(next->first);
  pending_ = next->second;
  return true;
}

}  // namespace llm_engine
