/*
 * Matches text against a JSON-object grammar one code point at a time, following every possible
 * parse at once. The grammar is a table of rules that refer to each other by index, completed by a
 * pass that finds each rule's shortest match. A state is a set of stacks, each recording where its
 * rules continue and waiting on a character element. Advancing keeps the stacks that accept the
 * character and expands them to their next character elements; the shortest-match table then tells
 * how far the text is from a complete object.
 */
#include "json_grammar.h"

#include <algorithm>

namespace llm_engine::json_grammar {
namespace {

// Ranges include both ends; with `negated`, the element takes everything outside them.
Element chars(std::vector<std::pair<uint32_t, uint32_t>> ranges, bool negated = false) {
  Element e;
  e.ranges = std::move(ranges);
  e.negated = negated;
  return e;
}
Element ch(char c) { return chars({{static_cast<uint32_t>(c), static_cast<uint32_t>(c)}}); }
Element ref(int rule) {
  Element e;
  e.kind = Element::Kind::kRule;
  e.rule = rule;
  return e;
}
Sequence literal(std::string_view text) {
  Sequence s;
  for (char c : text) s.push_back(ch(c));
  return s;
}

// x{0,n} as a chain of optional rules.
int up_to(Grammar& g, const Element& x, int n) {
  // Each rule is either empty or one x followed by the previous rule. For n = 2 the chain is r0 =
  // "", r1 = "" | x r0, r2 = "" | x r1, and r2 is returned.
  int rule = g.add_rule({Sequence{}});
  for (int i = 1; i <= n; ++i) rule = g.add_rule({Sequence{}, Sequence{x, ref(rule)}});
  return rule;
}

Grammar build_json_object() {
  Grammar g;
  const int root = g.add_rule({});  // rule 0 is the root
  // Objects and arrays refer to values and values to both, so the index is reserved here and the
  // alternatives are set once the others exist.
  const int value = g.add_rule({});
  const Element digit = chars({{'0', '9'}});
  // space ::= | " " | "\n"{1,2} [ \t]{0,20}
  const int blanks = up_to(g, chars({{' ', ' '}, {'\t', '\t'}}), 20);
  const int second_newline = g.add_rule({Sequence{}, Sequence{ch('\n')}});
  const int space = g.add_rule({Sequence{}, Sequence{ch(' ')}, Sequence{ch('\n'), ref(second_newline), ref(blanks)}});
  // string ::= "\"" char* "\""
  const int hex = g.add_rule({Sequence{chars({{'0', '9'}, {'a', 'f'}, {'A', 'F'}})}});
  const int escape = g.add_rule({Sequence{chars({{'"', '"'}, {'\\', '\\'}, {'b', 'b'}, {'f', 'f'}, {'n', 'n'}, {'r', 'r'}, {'t', 't'}})},
                                 Sequence{ch('u'), ref(hex), ref(hex), ref(hex), ref(hex)}});
  // Being negated, the first alternative also takes every code point above 0x7F. JsonConstraint
  // depends on this when it lets one probe stand for all non-ASCII characters.
  const int character = g.add_rule({Sequence{chars({{'"', '"'}, {'\\', '\\'}, {0x7F, 0x7F}, {0x00, 0x1F}}, true)},
                                    Sequence{ch('\\'), ref(escape)}});
  const int characters = g.add_rule({});
  g.set_rule(characters, {Sequence{}, Sequence{ref(character), ref(characters)}});
  const int string = g.add_rule({Sequence{ch('"'), ref(characters), ch('"')}});
  // number ::= ("-"? integral-part) ("." decimal-part)? ([eE] [-+]? integral-part)?
  const int integral = g.add_rule({Sequence{ch('0')}, Sequence{chars({{'1', '9'}}), ref(up_to(g, digit, 15))}});
  // One digit plus up to 15 more, so a fraction cannot run on without end.
  const int decimal = g.add_rule({Sequence{digit, ref(up_to(g, digit, 15))}});
  const int sign = g.add_rule({Sequence{}, Sequence{ch('-')}});
  const int fraction = g.add_rule({Sequence{}, Sequence{ch('.'), ref(decimal)}});
  const int exponent_sign = g.add_rule({Sequence{}, Sequence{chars({{'-', '-'}, {'+', '+'}})}});
  // The exponent reuses the integral rule, which forbids leading zeros: 1e5 matches, 1e05 does
  // not.
  const int exponent = g.add_rule({Sequence{}, Sequence{chars({{'e', 'e'}, {'E', 'E'}}), ref(exponent_sign), ref(integral)}});
  const int number = g.add_rule({Sequence{ref(sign), ref(integral), ref(fraction), ref(exponent)}});
  // object ::= "{" space ( string ":" space value ("," space string ":" space value)* )? space "}"
  const int member_tail = g.add_rule({});
  // Blanks may follow a comma or colon but not precede one; the tail refers to itself last, which
  // keeps the stacks flat.
  g.set_rule(member_tail, {Sequence{}, Sequence{ch(','), ref(space), ref(string), ch(':'), ref(space), ref(value), ref(member_tail)}});
  const int members = g.add_rule({Sequence{}, Sequence{ref(string), ch(':'), ref(space), ref(value), ref(member_tail)}});
  const int object = g.add_rule({Sequence{ch('{'), ref(space), ref(members), ref(space), ch('}')}});
  // array ::= "[" space ( value ("," space value)* )? space "]"
  const int item_tail = g.add_rule({});
  g.set_rule(item_tail, {Sequence{}, Sequence{ch(','), ref(space), ref(value), ref(item_tail)}});
  const int items = g.add_rule({Sequence{}, Sequence{ref(value), ref(item_tail)}});
  const int array = g.add_rule({Sequence{ch('['), ref(space), ref(items), ref(space), ch(']')}});
  // The order of alternatives carries no priority, since a state follows all of them in parallel.
  g.set_rule(value, {Sequence{ref(object)}, Sequence{ref(array)}, Sequence{ref(string)}, Sequence{ref(number)},
                     literal("true"), literal("false"), literal("null")});
  g.set_rule(root, {Sequence{ref(object)}});
  // Has to come after the last set_rule, because the shortest lengths are computed from the rules
  // as they stand now.
  g.finish();
  return g;
}

}  // namespace

bool Element::accepts(uint32_t cp) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) in = in || (cp >= lo && cp <= hi);
  return in != negated;
}

// The returned index is the rule's identity in references, so rules must not be reordered or
// removed.
int Grammar::add_rule(std::vector<Sequence> alternatives) {
  rules_.push_back(Rule{std::move(alternatives)});
  return static_cast<int>(rules_.size()) - 1;
}

void Grammar::set_rule(int rule, std::vector<Sequence> alternatives) { rules_[rule].alternatives = std::move(alternatives); }

// Finds each rule's shortest match in characters by repeating passes until none improves.
// Recursive rules settle because their non-recursive alternatives get a length first: a value
// reaches 1 (a single digit) and an object 2 (the braces alone).
void Grammar::finish() {
  // Larger than any real length here, yet small enough that summing it over a sequence does not
  // overflow an int.
  constexpr int kUnknown = 1 << 20;
  min_length_.assign(rules_.size(), kUnknown);
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t r = 0; r < rules_.size(); ++r) {
      for (const Sequence& seq : rules_[r].alternatives) {
        int total = 0;
        for (const Element& e : seq) total += e.kind == Element::Kind::kChars ? 1 : min_length_[e.rule];
        if (total < min_length_[r]) {
          min_length_[r] = total;
          changed = true;
        }
      }
    }
  }
}

// Counts from p.index on, including the element there, so the character being waited for is part
// of the result.
int Grammar::remaining_length(const Position& p) const {
  const Sequence& seq = rules_[p.rule].alternatives[p.alternative];
  int total = 0;
  for (size_t i = static_cast<size_t>(p.index); i < seq.size(); ++i) {
    total += seq[i].kind == Element::Kind::kChars ? 1 : min_length_[seq[i].rule];
  }
  return total;
}

// Built on first use and kept for the rest of the program, so the pointers that states hold to it
// stay valid.
const Grammar& Grammar::json_object() {
  static const Grammar g = build_json_object();
  return g;
}

// Matching starts at rule 0. The grammar is kept by pointer and must outlive the state.
State::State(const Grammar& grammar) : grammar_(&grammar) {
  for (int a = 0; a < static_cast<int>(grammar.rules()[0].alternatives.size()); ++a) {
    expand(Stack{Position{0, a, 0}}, stacks_, complete_);
  }
  // Different paths can lead to the same stack. Removing duplicates keeps the set small, and
  // sorting puts equal sets in the same order.
  std::sort(stacks_.begin(), stacks_.end());
  stacks_.erase(std::unique(stacks_.begin(), stacks_.end()), stacks_.end());
}

// Pops finished alternatives and descends into rule references until every stack waits on a
// character element; an emptied stack means the whole text so far is a complete match.
void State::expand(Stack stack, std::vector<Stack>& out, bool& complete) const {
  while (!stack.empty() && grammar_->at_end(stack.back())) stack.pop_back();
  if (stack.empty()) {
    complete = true;
    return;
  }
  const Element& e = grammar_->element(stack.back());
  if (e.kind == Element::Kind::kChars) {
    out.push_back(std::move(stack));
    return;
  }
  stack.back().index += 1;  // where to continue once the referenced rule is done
  // A reference in last place leaves nothing to continue with: drop the frame, so right
  // recursion (a string's characters, an object's members) keeps the stack flat.
  if (grammar_->at_end(stack.back())) stack.pop_back();
  // Each alternative continues on its own copy of the stack. A rule that could reach itself
  // without consuming a character would recurse here forever, so recursive references must come
  // after something that takes input.
  const Rule& rule = grammar_->rules()[e.rule];
  for (int a = 0; a < static_cast<int>(rule.alternatives.size()); ++a) {
    Stack next = stack;
    next.push_back(Position{e.rule, a, 0});
    expand(std::move(next), out, complete);
  }
}

// Builds the new set aside and returns false before touching the members, so a refused character
// leaves the state usable.
bool State::advance(uint32_t cp) {
  std::vector<Stack> next;
  bool complete = false;
  for (const Stack& stack : stacks_) {
    if (!grammar_->element(stack.back()).accepts(cp)) continue;
    Stack moved = stack;
    moved.back().index += 1;
    expand(std::move(moved), next, complete);
  }
  // The object's last brace leaves no stacks but sets `complete`, which is still a success.
  if (next.empty() && !complete) return false;
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  stacks_ = std::move(next);
  complete_ = complete;
  return true;
}

// The fewest characters that finish the object, or 0 if it is already complete.
int State::closing_length() const {
  if (complete_) return 0;
  int best = 1 << 20;
  for (const Stack& stack : stacks_) {
    int total = 0;
    // Outer frames already point past the rule they wait for, so nothing is counted twice. After
    // `{"a"` the member frame needs 2 (colon and a digit) and the object frame 1 (the brace),
    // giving 3.
    for (const Position& p : stack) total += grammar_->remaining_length(p);
    best = std::min(best, total);
  }
  return best;
}

// Gives the same answer as advance() would, without building the next state.
bool State::accepts_first(uint32_t cp) const {
  for (const Stack& stack : stacks_) {
    if (grammar_->element(stack.back()).accepts(cp)) return true;
  }
  return false;
}

}  // namespace llm_engine::json_grammar
