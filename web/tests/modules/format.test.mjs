import { test } from "node:test";
import assert from "node:assert/strict";
import {
  dayLabel, shortDayLabel, fullStamp, dayKey, timeOfDay, modeLabel, junkReasonText, formatDuration,
  normalizeWord, matchWord, timedParagraphs, joinTimedTokens, transcribingLabel, stripPositions,
  searchTerms, findSearchHit, searchExcerpt,
} from "../../assets/format.js";
import { formatBytes } from "../../assets/models.js";

const at = (y, m, d, h = 12, min = 0) => new Date(y, m - 1, d, h, min);

test("day labels count local calendar days", () => {
  const now = at(2026, 3, 10, 0, 30);
  const cases = [
    [at(2026, 3, 10, 0, 5), "today"],
    [at(2026, 3, 9, 23, 50), "yesterday"],
    [at(2026, 3, 8, 1), "Sunday"],
    [at(2026, 3, 4, 9), "Wednesday"],
    [at(2026, 3, 3, 9), "Tuesday · March 3"],
    [at(2025, 3, 3, 9), "Monday · March 3, 2025"],
  ];
  for (const [time, label] of cases) assert.equal(dayLabel(time, now), label, String(time));
  assert.equal(shortDayLabel(at(2026, 3, 3), now), "Tue · Mar 3");
  assert.equal(shortDayLabel(at(2025, 12, 31), now), "Wed · Dec 31, 2025");
  assert.equal(dayKey(at(2026, 3, 3)), "2026-2-3");
});

test("time of day and the full stamp", () => {
  const hours = [[0, "night"], [1, "late"], [4, "late"], [5, "dawn"], [7, "morning"], [11, "midday"],
    [14, "afternoon"], [17, "evening"], [20, "evening"], [21, "night"], [23, "night"]];
  for (const [h, word] of hours) assert.equal(timeOfDay(at(2026, 3, 3, h, 30)), word, `hour ${h}`);
  assert.equal(fullStamp(at(2026, 3, 3, 19, 5)), "Tuesday evening · March 3, 2026 · 19:05");
  assert.equal(fullStamp(at(2025, 3, 4, 7, 0)), "Tuesday morning · March 4, 2025 · 07:00");
});

test("labels, junk reasons, durations and sizes", () => {
  assert.deepEqual(["thoughts", "note", "transcript", "other", undefined].map(modeLabel),
    ["thought", "note", "transcript", "log", "log"]);
  const reasons = [["whisper_signature", "silence — no usable speech"], ["no_voice_signal", "silence — no usable speech"],
    ["noise_event", "noise only"], ["repetition_loop", "transcription stalled"],
    ["too_sparse", "no meaningful content"], [undefined, "no speech detected"], ["odd", "no speech detected"]];
  for (const [reason, text] of reasons) assert.equal(junkReasonText(reason), text, String(reason));
  assert.deepEqual([0, 5.9, 65, 3600, -1, NaN, Infinity].map(formatDuration),
    ["0:00", "0:05", "1:05", "60:00", "0:00", "0:00", "0:00"]);
  assert.deepEqual([0, 999, 1000, 1_500_000, 3_000_000_000].map(formatBytes),
    ["0 B", "999 B", "1 KB", "2 MB", "3.0 GB"]);
});

test("words match their timings within a window of six", () => {
  const words = ["So", "don't", "go", "there", "now", "the", "end"].map((word, i) => ({ word, start: i, end: i + 1 }));
  assert.equal(normalizeWord("Don't,"), "don't");
  assert.equal(matchWord(words, 0, normalizeWord("Don't,")), 1);
  assert.equal(matchWord(words, 0, "end"), -1);  // seven words away
  assert.equal(matchWord(words, 1, "end"), 6);
  assert.equal(matchWord(words, 0, ""), -1);

  const paragraphs = timedParagraphs("So, don't xyzzy go.\n\n\n\nThere now!\n\n", words);
  assert.equal(paragraphs.length, 2);
  assert.deepEqual(paragraphs[0], [
    { text: "So,", start: 0, end: 1 }, { text: " " }, { text: "don't", start: 1, end: 2 }, { text: " " },
    { text: "xyzzy" }, { text: " " }, { text: "go.", start: 2, end: 3 },
  ]);
  // One cursor runs across paragraphs.
  assert.deepEqual(paragraphs[1], [{ text: "There", start: 3, end: 4 }, { text: " " }, { text: "now!", start: 4, end: 5 }]);
});

test("continuation tokens join the word before them, timed across all their tokens", () => {
  const cases = [
    [[{ word: " Valley", start: 0, end: 0.4 }, { word: "edition", start: 0.4, end: 0.9 }, { word: " Norwegian", start: 1, end: 1.5 }],
      [{ word: "Valleyedition", start: 0, end: 0.9 }, { word: "Norwegian", start: 1, end: 1.5 }]],
    // A first token without a leading blank starts the first word; punctuation sticks to its word.
    [[{ word: "Hello", start: 0, end: 1 }, { word: ",", start: 1, end: 1.1 }, { word: " you", start: 1.2, end: 2 }],
      [{ word: "Hello,", start: 0, end: 1.1 }, { word: "you", start: 1.2, end: 2 }]],
    [[{ word: " ", start: 0, end: 0.1 }, { word: " a", start: 0.2, end: 0.3 }], [{ word: "a", start: 0.2, end: 0.3 }]],
    [undefined, []],
  ];
  for (const [tokens, words] of cases) assert.deepEqual(joinTimedTokens(tokens), words, JSON.stringify(tokens));
  // The joined word is what a body's text is matched against, so it lights up in every tier.
  const runs = timedParagraphs("Valleyedition Norwegian.", joinTimedTokens(cases[0][0]));
  assert.deepEqual(runs[0].filter((r) => r.start !== undefined).map((r) => [r.text, r.start, r.end]),
    [["Valleyedition", 0, 0.9], ["Norwegian.", 1, 1.5]]);
});

test("the transcribing label shows how far the studio says it has come", () => {
  const cases = [
    [undefined, "transcribing\u2026"],
    [{ done_s: 1260, total_s: 4200 }, "transcribing\u2026 30%"],
    [{ done_s: 4200, total_s: 4200 }, "transcribing\u2026 100%"],
    [{ done_s: 0, total_s: 0 }, "transcribing\u2026"],
    [{ done_s: "9", total_s: 10 }, "transcribing\u2026"],
  ];
  for (const [progress, label] of cases) assert.equal(transcribingLabel(progress), label, JSON.stringify(progress));
});

test("a memo that waits for its model says so instead of transcribing", () => {
  assert.equal(transcribingLabel(undefined, "speech model"), "waiting for the speech model\u2026");
  assert.equal(transcribingLabel({ done_s: 3, total_s: 10 }, ""), "transcribing\u2026 30%");
});

test("day strip marks keep the spacing of a quiet day and stay on the strip on a busy one", () => {
  const round = (xs) => xs.map((x) => Math.round(x * 10) / 10);
  // A few entries: 2.6 points apart around the anchor, as always.
  assert.deepEqual(round(stripPositions(43, 1)), [43]);
  assert.deepEqual(round(stripPositions(43, 3)), [40.4, 43, 45.6]);
  assert.deepEqual(round(stripPositions(96, 3)), [93.4, 96, 98.6]);
  // Near an end the group moves inwards; a crowded part squeezes its spacing to fit.
  for (const [anchor, n] of [[96, 4], [96, 12], [6, 20], [86, 60], [50, 400]]) {
    const at = stripPositions(anchor, n);
    assert.equal(at.length, n);
    assert.ok(Math.min(...at) >= 1 && Math.max(...at) <= 99, `${n} at ${anchor}: ${Math.min(...at)}..${Math.max(...at)}`);
    for (let i = 1; i < n; i++) assert.ok(at[i] > at[i - 1], "in list order");
  }
  assert.deepEqual(round(stripPositions(96, 4)), [91.2, 93.8, 96.4, 99]);
});

test("a search hit is the first word a search term begins, stems aside, and its excerpt starts near it", () => {
  assert.deepEqual(searchTerms("  Dentists  appointment's x "), ["dentist", "appointment"]);
  assert.deepEqual(searchTerms("x"), ["x"]);
  const cases = [
    ["call the Dentist today", "dentist", "Dentist"],
    ["two dentists agreed", "dentist", "dentists"],
    ["the dentist said", "dentists", "dentist"],
    ["zeppelins, then more", "zeppelin", "zeppelins"],
    ["incidentist is no hit but dentistry is", "dentist", "dentistry"],
    ["nothing here", "boat", undefined],
    ["café au lait", "CAFÉ", "café"],
  ];
  for (const [text, query, word] of cases) {
    const at = findSearchHit(text, searchTerms(query));
    assert.equal(at && text.slice(...at), word, `${query} in ${text}`);
  }
  assert.equal(findSearchHit("anything", []), undefined);

  const long = "word ".repeat(60) + "the  zeppelin\nlanded";
  const ex = searchExcerpt(long, findSearchHit(long, ["zeppelin"]));
  assert.equal(ex.hit, "zeppelin");
  assert.ok(ex.before.startsWith("\u2026") && ex.before.length <= 42, JSON.stringify(ex.before));
  assert.ok(ex.before.endsWith("word the "), JSON.stringify(ex.before));
  assert.equal(ex.after, " landed");
  assert.deepEqual(searchExcerpt("a zeppelin", [2, 10]), { before: "a ", hit: "zeppelin", after: "" });
});
