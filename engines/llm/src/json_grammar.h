#pragma once

// A recogniser for prefixes of one JSON object, in the exact shape the JSON-object grammar of the
// reference engine allows: whitespace between tokens limited to nothing, one space, or one or two
// newlines followed by up to twenty spaces or tabs; numbers with at most 16 integer and 16
// fraction digits, no leading zeros. The grammar is a set of rules matched by a set of parse
// stacks, one per way the text so far can be read, advanced one code point at a time.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace llm_engine::json_grammar {

struct Element {
  enum class Kind { kChars, kRule };
  Kind kind = Kind::kChars;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // inclusive code-point ranges
  bool negated = false;
  int rule = -1;

  bool accepts(uint32_t cp) const;
};

using Sequence = std::vector<Element>;
struct Rule {
  std::vector<Sequence> alternatives;
};

// Where a stack frame stands: the next element of one alternative of one rule.
struct Position {
  int rule, alternative, index;
  auto operator<=>(const Position&) const = default;
};
using Stack = std::vector<Position>;

class Grammar {
 public:
  // The JSON-object grammar, root first.
  static const Grammar& json_object();

  const std::vector<Rule>& rules() const { return rules_; }
  const Element& element(const Position& p) const { return rules_[p.rule].alternatives[p.alternative][p.index]; }
  bool at_end(const Position& p) const {
    return p.index == static_cast<int>(rules_[p.rule].alternatives[p.alternative].size());
  }

  int add_rule(std::vector<Sequence> alternatives);
  void set_rule(int rule, std::vector<Sequence> alternatives);
  // Fewest characters that finish the rest of a frame's alternative.
  int remaining_length(const Position& p) const;
  // Computes every rule's shortest derivation; called once the rules are final.
  void finish();

 private:
  std::vector<Rule> rules_;
  std::vector<int> min_length_;
};

// The parse state: every stack whose top is a character element, plus whether the text so far is
// a complete match. Value type; copying is how candidates are tried.
class State {
 public:
  explicit State(const Grammar& grammar);

  // Consumes one code point; false (state unchanged) when no reading of the text allows it.
  bool advance(uint32_t cp);
  bool complete() const { return complete_; }
  // Whether any further character is possible.
  bool open() const { return !stacks_.empty(); }
  bool accepts_first(uint32_t cp) const;
  // Fewest characters that complete the object from here (0 when complete).
  int closing_length() const;
  bool operator==(const State& o) const { return stacks_ == o.stacks_ && complete_ == o.complete_; }

 private:
  void expand(Stack stack, std::vector<Stack>& out, bool& complete) const;
  const Grammar* grammar_;
  std::vector<Stack> stacks_;  // sorted, unique
  bool complete_ = false;
};

}  // namespace llm_engine::json_grammar
