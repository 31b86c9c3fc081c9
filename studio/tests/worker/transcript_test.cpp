/*
 * Checks the steps that turn recogniser output into stored text: spotting phrases typical of
 * silence, judging a transcript, writing word timings as JSON, grouping segments by speaker, and
 * rendering an entry as markdown. Inputs are built in memory, so no model or audio is needed. JSON
 * and markdown are mainly compared as whole strings, which makes key order, nulls and blank lines
 * part of what is checked.
 */
#include "worker/transcript.h"

#include <gtest/gtest.h>

#include "utils/json.h"
#include "worker/diarizer.h"
#include "worker/entry_markdown.h"

namespace voruduv_studio::worker::transcribe {
namespace {

using transcriber::TranscribeOutput;
using transcriber::TranscriptSegment;
using transcriber::Word;

TEST(WhisperSignature, KnowsWhatWhisperSaysToSilence) {
  struct Case {
    std::string_view text;
    bool junk;
  };
  // Case and outer whitespace are ignored. Repeats of "you" count when split by a newline but not
  // by a space, and a stock phrase followed by real speech is kept. Blank text has no signature.
  const Case cases[] = {
      {"you", true},
      {"  YOU\n", true},
      {"you\nyou", true},
      {"You\nYOU", true},
      {"you you", false},
      {"...", true},
      {". .\n.", true},
      {"Thank you.", true},
      {"Thank you. Thank You. ... thank you.", true},
      {"Thank you. I wanted to talk about the budget.", false},
      {"*music*", true},
      {"*laughs* *applause*", true},
      {"*sigh", true},
      {"I said *this* loudly", false},
      {"For more information visit www.fema.gov", true},
      {"see fema.gov for details", true},
      {"", false},
      {"   \n", false},
      {"Remember to buy milk.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto reason = whisper_signature(c.text);
    EXPECT_EQ(reason.has_value(), c.junk);
    EXPECT_EQ(reason.value_or(""), c.junk ? "whisper_signature" : "");
  }
}

TEST(T1Verdict, JudgesAndBoundsTheSpeech) {
  TranscribeOutput silent;
  silent.duration = 3.0;
  // Empty text is a junk candidate with a null reason, because no signature matched. Without words
  // both speech bounds are null.
  EXPECT_EQ(utils::json::dump(store::entries::t1_member(judge(silent))),
            R"({"present":true,"path":"t1.txt","junk_candidate":true,"junk_reason":null,)"
            R"("speech_start_ms":null,"speech_end_ms":null})");

  TranscribeOutput speech;
  speech.text = "Buy milk.";
  // Seconds become milliseconds by cutting, not rounding: 2.01 has no exact double, so it gives
  // 2009, and 2.9999 gives 2999.
  speech.words = {{" Buy", 2.01, 2.3, 0.9}, {" milk.", 2.3, 2.9999, 0.8}};
  EXPECT_EQ(utils::json::dump(store::entries::t1_member(judge(speech))),
            R"({"present":true,"path":"t1.txt","junk_candidate":false,"junk_reason":null,)"
            R"("speech_start_ms":2009,"speech_end_ms":2999})");

  TranscribeOutput thanks;
  thanks.text = "Thank you.";
  thanks.words = {{" Thank", 0.0, 0.5, 0.9}, {" you.", 0.5, 1.0, 0.9}};
  const store::entries::Transcript verdict = judge(thanks);
  EXPECT_TRUE(verdict.junk_candidate);
  EXPECT_EQ(verdict.junk_reason, "whisper_signature");
  // A junk verdict still carries the speech bounds.
  EXPECT_EQ(verdict.speech_end_ms, 1000);
}

TEST(TimestampsFile, ListsWordsLanguageAndDuration) {
  TranscribeOutput out;
  out.words = {{" Hello", 0.0, 0.42, 0.9312}};
  out.duration = 12.5;
  EXPECT_EQ(timestamps_json(out),
            R"({"words":[{"word":" Hello","start":0.0,"end":0.42,"probability":0.9312}],)"
            R"("language":null,"duration":12.5})");
  // An absent language or duration is written as null, so the keys are present either way.
  out.language = "de";
  out.duration.reset();
  EXPECT_EQ(timestamps_json(out),
            R"({"words":[{"word":" Hello","start":0.0,"end":0.42,"probability":0.9312}],)"
            R"("language":"de","duration":null})");
}

TEST(LabelTranscript, GroupsConsecutiveSegmentsBySpeaker) {
  // The first two segments lie within A's span and share one paragraph, and "third" lies in B's.
  // "lost" starts after 10.0, where no span reaches, and gets the fallback label.
  const std::vector<TranscriptSegment> segments = {
      {"first", 0.0, 2.0}, {"second", 2.0, 4.0}, {"third", 6.0, 8.0}, {"lost", 12.0, 14.0}};
  const std::vector<diarizer::SpeakerSegment> spans = {{"A", 0.0, 5.0}, {"B", 5.0, 10.0}};
  EXPECT_EQ(diarizer::label_transcript(segments, spans),
            "[A]: first second\n\n[B]: third\n\n[SPEAKER_00]: lost");
  // With no spans there are no labels, just the texts joined by spaces.
  EXPECT_EQ(diarizer::label_transcript(segments, {}), "first second third lost");
  EXPECT_EQ(utils::json::dump(diarizer::to_json(spans)),
            R"([{"speaker":"A","start":0.0,"end":5.0},{"speaker":"B","start":5.0,"end":10.0}])");
}

TEST(EntryMarkdown, WritesFrontMatterThenBody) {
  const std::string id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  // An empty capture surface keeps its key, with a space after the colon, and the body gains a
  // final newline.
  EXPECT_EQ(entry_markdown::render({id, "2026-05-26T09:15:02+02:00", "thoughts", ""},
                                   "line one\nline two"),
            "---\nschema_version: 1\nuuid: " + id +
                "\nstardate: 2026-05-26T09:15:02+02:00\nmode: thoughts\ncapture_surface: \n---\n\n"
                "line one\nline two\n");
  EXPECT_NE(entry_markdown::render({id, "s", "thoughts", "desktop_hotkey"}, "b")
                .find("\ncapture_surface: desktop_hotkey\n"),
            std::string::npos);
}

}  // namespace
}  // namespace voruduv_studio::worker::transcribe
