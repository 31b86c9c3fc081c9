#pragma once

// Greedy pairwise merging of adjacent symbols, the core of both SentencePiece and BPE: symbols
// are byte ranges of one string, and the pair with the best priority merges first (ties go to
// the leftmost pair) until no pair qualifies.

#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <string_view>
#include <vector>

#include "utf8.h"

namespace llm_engine {

// `priority(left, right)` gives a pair's priority (higher merges first) or nothing when the pair
// may not merge.
template <typename Priority>
std::vector<std::string_view> merge_symbols(std::string_view text, Priority priority) {
  struct Symbol {
    size_t start, length;
    int prev, next;
  };
  std::vector<Symbol> symbols;
  for (size_t i = 0; i < text.size();) {
    const size_t n = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
    const int index = static_cast<int>(symbols.size());
    symbols.push_back(Symbol{i, n, index - 1, index + 1});
    i += n;
  }
  if (symbols.empty()) return {};
  symbols.back().next = -1;

  struct Pair {
    double priority;
    int left, right;
    size_t length;  // both symbols' lengths when queued, to skip pairs that changed since
    bool operator<(const Pair& o) const {
      return priority != o.priority ? priority < o.priority : left > o.left;
    }
  };
  std::priority_queue<Pair> queue;
  auto consider = [&](int left, int right) {
    if (left < 0 || right < 0) return;
    const Symbol& a = symbols[left];
    const Symbol& b = symbols[right];
    if (auto p = priority(text.substr(a.start, a.length), text.substr(b.start, b.length))) {
      queue.push(Pair{*p, left, right, a.length + b.length});
    }
  };
  for (size_t i = 0; i + 1 < symbols.size(); ++i) consider(static_cast<int>(i), static_cast<int>(i + 1));
  while (!queue.empty()) {
    const Pair top = queue.top();
    queue.pop();
    Symbol& a = symbols[top.left];
    Symbol& b = symbols[top.right];
    if (a.length == 0 || b.length == 0 || a.next != top.right || a.length + b.length != top.length) continue;
    a.length += b.length;
    b.length = 0;
    a.next = b.next;
    if (b.next >= 0) symbols[b.next].prev = top.left;
    consider(a.prev, top.left);
    consider(top.left, a.next);
  }
  std::vector<std::string_view> out;
  for (int i = 0; i >= 0; i = symbols[i].next) out.push_back(text.substr(symbols[i].start, symbols[i].length));
  return out;
}

}  // namespace llm_engine
