// Display texts (days, stamps, modes, junk reasons, durations) and the alignment of a
// transcript's words with their timings.

const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August",
  "September", "October", "November", "December"];
const DOT = " \u00b7 ";

export function el(tag, className) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  return node;
}

const asDate = (t) => (t instanceof Date ? t : new Date(t));

export function timeOfDay(time) {
  const h = asDate(time).getHours();
  if (h < 1) return "night";
  if (h <= 4) return "late";
  if (h <= 6) return "dawn";
  if (h <= 10) return "morning";
  if (h <= 13) return "midday";
  if (h <= 16) return "afternoon";
  if (h <= 20) return "evening";
  return "night";
}

const midnight = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();

export function dayLabel(time, now = new Date()) {
  const t = asDate(time);
  const n = asDate(now);
  const days = Math.round((midnight(n) - midnight(t)) / 86400000);
  if (days === 0) return "today";
  if (days === 1) return "yesterday";
  if (days >= 2 && days <= 6) return WEEKDAYS[t.getDay()];
  let label = WEEKDAYS[t.getDay()] + DOT + MONTHS[t.getMonth()] + " " + t.getDate();
  if (t.getFullYear() !== n.getFullYear()) label += ", " + t.getFullYear();
  return label;
}

export function shortDayLabel(time, now = new Date()) {
  const t = asDate(time);
  let label = WEEKDAYS[t.getDay()].slice(0, 3) + DOT + MONTHS[t.getMonth()].slice(0, 3) + " " + t.getDate();
  if (t.getFullYear() !== asDate(now).getFullYear()) label += ", " + t.getFullYear();
  return label;
}

const pad2 = (n) => String(n).padStart(2, "0");

export function fullStamp(time) {
  const t = asDate(time);
  return WEEKDAYS[t.getDay()] + " " + timeOfDay(t) + DOT + MONTHS[t.getMonth()] + " " + t.getDate() +
    ", " + t.getFullYear() + DOT + pad2(t.getHours()) + ":" + pad2(t.getMinutes());
}

// Every page writes clock times the same way: the browser's time zone, 24-hour, zero-padded.
export function clockTime(time) {
  const t = asDate(time);
  return Number.isNaN(t.getTime()) ? "" : pad2(t.getHours()) + ":" + pad2(t.getMinutes());
}

// YYYY-MM-DD HH:MM in the browser's time zone; empty when the time is absent or unreadable.
export function clockStamp(time) {
  if (time === undefined || time === null || time === "") return "";
  const t = asDate(time);
  if (Number.isNaN(t.getTime())) return "";
  return t.getFullYear() + "-" + pad2(t.getMonth() + 1) + "-" + pad2(t.getDate()) + " " + clockTime(t);
}

// YYYY-MM-DD in the browser's time zone.
export function clockDate(time) {
  return clockStamp(time).slice(0, 10);
}

export function dayKey(time) {
  const t = asDate(time);
  return t.getFullYear() + "-" + t.getMonth() + "-" + t.getDate();
}

export function modeLabel(mode) {
  return { thoughts: "thought", note: "note", transcript: "transcript" }[mode] ?? "log";
}

export function junkReasonText(reason) {
  switch (reason) {
    case "whisper_signature":
    case "silence_hallucination":
    case "no_voice_signal":
      return "silence \u2014 no usable speech";
    case "noise_event": return "noise only";
    case "repetition_loop": return "transcription stalled";
    case "boilerplate":
    case "too_sparse":
      return "no meaningful content";
    default: return "no speech detected";
  }
}

// The label of an entry being transcribed, with how far it has come once the studio says.
export function transcribingLabel(progress, waitingFor) {
  if (typeof waitingFor === "string" && waitingFor) return `waiting for the ${waitingFor}\u2026`;
  const done = progress?.done_s;
  const total = progress?.total_s;
  if (!(Number.isFinite(done) && Number.isFinite(total) && total > 0)) return "transcribing\u2026";
  return `transcribing\u2026 ${Math.min(100, Math.floor((100 * done) / total))}%`;
}

export function formatDuration(seconds) {
  const s = Number.isFinite(seconds) && seconds >= 0 ? Math.floor(seconds) : 0;
  return Math.floor(s / 60) + ":" + pad2(s % 60);
}

// The speech model times tokens, not words: a token that does not start with whitespace
// continues the word before it (" Valley", "edition" is one word, "Valleyedition"). The words
// as the owner reads them, each timed from its first token's start to its last token's end.
export function joinTimedTokens(tokens) {
  const words = [];
  for (const token of Array.isArray(tokens) ? tokens : []) {
    const text = String(token?.word ?? "");
    const last = words[words.length - 1];
    if (last && text !== "" && !/^\s/.test(text)) {
      last.word += text;
      last.end = token.end;
    } else {
      words.push({ word: text.trim(), start: token?.start, end: token?.end });
    }
  }
  for (const w of words) w.word = w.word.trim();
  return words.filter((w) => w.word !== "");
}

export function normalizeWord(word) {
  return String(word).toLowerCase().replace(/[^a-z0-9']/g, "");
}

// The first index in [cursor, cursor + 6) whose word normalizes to `key`; -1 when none does.
export function matchWord(words, cursor, key) {
  if (!key) return -1;
  const end = Math.min(words.length, cursor + 6);
  for (let i = cursor; i < end; i++) {
    if (normalizeWord(words[i].word) === key) return i;
  }
  return -1;
}

function timedSpan(text, word) {
  const span = el("span", "word");
  span.textContent = text;
  span.dataset.start = String(word.start);
  span.dataset.end = String(word.end);
  return span;
}

// Wraps the words of a rendered body that match the timings in spans, keeping its markup.
export function wrapTimedWords(root, words) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  let cursor = 0;
  for (const node of nodes) {
    const text = node.nodeValue;
    if (!/\S/.test(text) || !/\s/.test(text)) continue;
    const parts = [];
    let matched = false;
    for (const run of text.split(/(\s+)/)) {
      if (run === "") continue;
      const idx = /\s/.test(run) ? -1 : matchWord(words, cursor, normalizeWord(run));
      if (idx >= 0) {
        parts.push(timedSpan(run, words[idx]));
        cursor = idx + 1;
        matched = true;
      } else {
        parts.push(document.createTextNode(run));
      }
    }
    if (matched) node.replaceWith(...parts);
  }
}

// Paragraphs of a plain text as lists of runs: {text} for blanks and unmatched words,
// {text, start, end} for words matched to a timing.
export function timedParagraphs(text, words) {
  let cursor = 0;
  const out = [];
  for (const paragraph of String(text).split(/\n{2,}/)) {
    const trimmed = paragraph.trim();
    if (!trimmed) continue;
    const runs = [];
    for (const run of trimmed.split(/(\s+)/)) {
      if (run === "") continue;
      if (/\s/.test(run)) {
        runs.push({ text: " " });
        continue;
      }
      const idx = matchWord(words, cursor, normalizeWord(run));
      if (idx >= 0) {
        runs.push({ text: run, start: words[idx].start, end: words[idx].end });
        cursor = idx + 1;
      } else {
        runs.push({ text: run });
      }
    }
    out.push(runs);
  }
  return out;
}

export function highlightWord(spans, t) {
  let found = false;
  for (const span of spans) {
    const on = !found && Number(span.dataset.start) <= t && t < Number(span.dataset.end);
    if (on) found = true;
    span.classList.toggle("word-active", on);
  }
}

export function wireWordHighlight(audio, spansProvider, onPlay) {
  const mark = () => highlightWord(spansProvider(), audio.currentTime);
  audio.addEventListener("play", () => onPlay && onPlay());
  for (const ev of ["timeupdate", "pause", "seeked"]) audio.addEventListener(ev, mark);
  audio.addEventListener("ended", () => highlightWord(spansProvider(), Infinity));
}

// Where a day strip's marks sit, in percent of its width: the n marks of one part of the day
// 2.6 points apart around its anchor, closer on a busy day, and never past either end.
export function stripPositions(anchor, n) {
  const step = n > 1 ? Math.min(2.6, 98 / (n - 1)) : 0;
  const half = ((n - 1) * step) / 2;
  const centre = Math.min(99 - half, Math.max(1 + half, anchor));
  return Array.from({ length: n }, (_, i) => centre - half + i * step);
}

// Words as the studio's search splits them: runs of letters and digits.
const WORD = /[\p{L}\p{N}]+/gu;

// The words of a search, lowercased and cut to a rough stem: the studio matches word stems, so
// "dentists" finds "dentist" and the other way round. The "s" of "owner's" marks nothing.
export function searchTerms(query) {
  const terms = [...String(query ?? "").toLowerCase().matchAll(WORD)].map(([w]) => {
    const stem = w.replace(/(?:ing|ed|es|s)$/u, "");
    return stem.length >= 3 ? stem : w;
  });
  const words = terms.filter((t) => t.length > 1);
  return words.length > 0 ? words : terms;
}

// The first word of `text` that a term begins (with `exact`, that a term is), as [start, end);
// undefined when none does.
export function findSearchHit(text, terms, exact = false) {
  if (!terms.length) return undefined;
  const wanted = terms.map((t) => String(t).toLowerCase());
  for (const m of String(text).matchAll(WORD)) {
    const word = m[0].toLowerCase();
    if (wanted.some((t) => (exact ? word === t : word.startsWith(t)))) return [m.index, m.index + m[0].length];
  }
  return undefined;
}

// The text around a hit: from a word start at most `lead` characters before it, blanks folded,
// with an ellipsis where the text was cut. {before, hit, after}.
export function searchExcerpt(text, [start, end], lead = 40) {
  const fold = (s) => s.replace(/\s+/g, " ");
  let from = Math.max(0, start - lead);
  if (from > 0) {
    const blank = text.slice(from, start).search(/\s/);
    from = blank < 0 ? start : from + blank + 1;
  }
  return {
    before: (from > 0 ? "\u2026" : "") + fold(text.slice(from, start)).trimStart(),
    hit: text.slice(start, end),
    after: fold(text.slice(end)),
  };
}

// A count as the pages show it, digits grouped by thousands: "19,810".
export function groupDigits(n) {
  return typeof n === "number" && Number.isFinite(n) ? n.toLocaleString("en-US") : String(n ?? "");
}

// How a page scrolls to a place: at once for a reader who asked for less motion.
export function smoothScroll() {
  const reduce = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  return reduce ? "auto" : "smooth";
}

// The studio's task lists come as bare disabled check boxes: each is named by its item's own
// text, so a screen reader says what is done and what is not, and takes the list's look.
export function nameTaskBoxes(root) {
  for (const box of root.querySelectorAll('input[type="checkbox"]')) {
    const item = box.closest("li");
    if (!item) continue;
    let name = "";
    for (const node of item.childNodes) {
      if (node.nodeType === 1 && (node.tagName === "UL" || node.tagName === "OL")) continue;
      name += node.textContent;
    }
    box.setAttribute("aria-label", name.replace(/\s+/g, " ").trim() || "task");
    box.classList.add("task-box");
    item.classList.add("task-item");
  }
  return root;
}
