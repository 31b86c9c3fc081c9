// Times the entry store's listing, search and count operations on a seeded database against the
// same queries run raw through SQLite's C API on the same file, and prints one line per operation.
//
//   store_bench [--entries N] [--runs N] [--dir PATH]
#include <sqlite3.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/pool.h"
#include "store/entries/entries.h"
#include "store/entries/state.h"
#include "store/search.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace {

using namespace voruduv_studio;
using Clock = std::chrono::steady_clock;
using store::entries::Json;

constexpr const char* kCommonWord = "harbor";   // in one entry of six
constexpr const char* kRareWord = "quixotic";   // in one entry of ten thousand

struct Options {
  int entries = 100000;
  int runs = 30;
  std::filesystem::path dir;
};

// std::exit skips the destructors of locals and the cleanup at the end of main, so a temporary
// directory stays on disk after a failure. Being noreturn lets must() use the result after its
// check.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// Moves the value out of the result, so move-only types pass through as well.
template <typename T>
T must(Result<T>&& result, const char* what) {
  if (!result) die(fmt::format("{}: {}", what, result.error().message()));
  return std::move(*result);
}

// The overload for calls that return only success or failure.
void must(Status&& status, const char* what) {
  if (!status) die(fmt::format("{}: {}", what, status.error().message()));
}

// Made-up words from syllables that never spell the two probe words, drawn with a Zipf-like
// skew so that some words are everywhere and most are rare, as in speech.
class Words {
 public:
  // Position in the vocabulary is the frequency rank, so the small words must go in first. The
  // syllables add 20 × 20 pairs, each bare and with four endings, for 20 + 2000 = 2020 words. The
  // generator is borrowed and shared with memo(), so it must outlive this object.
  explicit Words(std::mt19937& rng) : rng_(rng) {
    const char* syllables[] = {"ka", "ro", "mi", "te", "su", "lo", "ne", "da", "vi", "po",
                               "ra", "ti", "me", "so", "lu", "fe", "ga", "no", "pi", "de"};
    const char* small[] = {"the", "and", "to", "of", "a", "in", "that", "it", "we", "i",
                           "so", "then", "for", "on", "with", "is", "was", "but", "just", "about"};
    for (const char* word : small) vocabulary_.push_back(word);
    for (const char* a : syllables) {
      for (const char* b : syllables) {
        vocabulary_.push_back(std::string(a) + b);
        for (const char* c : {"n", "r", "s", "l"}) vocabulary_.push_back(std::string(a) + b + c);
      }
    }
  }

  std::string word() {
    // Rank r is drawn with weight about 1/r.
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
    // Raising the size to a uniform power spreads ranks evenly on a log scale. With 2020 words, u
    // = 0.5 gives 44.9, cut to 44, hence rank 43; "the" at rank 0 comes up about 9% of the time.
    // The power is at least 1, so the subtraction can't wrap.
    auto rank = static_cast<size_t>(std::pow(static_cast<double>(vocabulary_.size()), u)) - 1;
    return vocabulary_[std::min(rank, vocabulary_.size() - 1)];
  }

  std::vector<std::string> words(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(word());
    return out;
  }

 private:
  std::mt19937& rng_;
  std::vector<std::string> vocabulary_;
};

// Takes the half-open range from..to and stops at the end of the list, so callers may ask for more
// words than are left.
std::string join(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// The three tier texts of one memo: a raw transcript, its punctuated form and a structured note.
struct Texts {
  std::string t1, t2, t3;
};

// Probe words replace spoken ones, so they don't change the length. With at least 60 words, count
// / 2 and count / 3 are different places (30 and 20 at the minimum), and an entry can hold both.
Texts memo(Words& words, std::mt19937& rng, bool common, bool rare) {
  int count = std::uniform_int_distribution<int>(60, 140)(rng);
  auto spoken = words.words(count);
  if (common) spoken[static_cast<size_t>(count / 2)] = kCommonWord;
  if (rare) spoken[static_cast<size_t>(count / 3)] = kRareWord;
  Texts texts;
  texts.t1 = join(spoken, 0, spoken.size());
  // Sentences of twelve words, the last one shorter if need be: 140 words give eleven full ones
  // and one of eight. The loop condition leaves each at least one word, so sentence[0] exists.
  for (size_t i = 0; i < spoken.size(); i += 12) {
    std::string sentence = join(spoken, i, i + 12);
    sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
    texts.t2 += (texts.t2.empty() ? "" : " ") + sentence + ".";
  }
  texts.t3 = "## " + join(spoken, 0, 4) + "\n\n" + texts.t2 + "\n\n";
  // The first eight of every twenty words become a bullet. Adding to i instead of subtracting from
  // the size avoids unsigned wrap. Sixty words give three bullets, at 0, 20 and 40.
  for (size_t i = 0; i + 8 < spoken.size(); i += 20) texts.t3 += "- " + join(spoken, i, i + 8) + "\n";
  return texts;
}

// Entries lie seven minutes apart, so each index has its own time and a higher index is newer. The
// last of 100,000 falls on 1 May 2024.
std::string stardate(int index) {
  auto start = std::chrono::sys_days(std::chrono::year(2023) / 1 / 1);
  auto at = std::chrono::sys_seconds(start) + std::chrono::minutes(7) * index;
  return utils::time::format_rfc3339(utils::time::Instant{at, 0});
}

// The fixed generator seed repeats the same texts on every run with the same standard library, and
// the flags depend on the index alone. Only the uuids come from elsewhere.
void seed(db::Connection& db, int count) {
  std::mt19937 rng(20260605);
  Words words(rng);
  // One transaction around the whole seed; otherwise SQLite would commit every statement by
  // itself, several per entry.
  must(db.execute("BEGIN"), "beginning seed");
  const char* modes[] = {"note", "thoughts", "transcript"};
  for (int i = 0; i < count; ++i) {
    db::models::NewEntry entry;
    entry.id = utils::new_uuid_v4();
    entry.stardate = stardate(i);
    entry.duration_s = 30.0 + i % 200;
    entry.mode = modes[i % 3];
    entry.device_id = "phone-1";
    entry.client_uuid = utils::new_uuid_v4();
    entry.audio_path = "entries/audio.ogg";
    // The tiers are built with the store's own helpers, so the JSON has the members that both the
    // store and the raw json_extract queries look for.
    Json tiers = store::entries::initial_tiers(store::entries::AudioHeld::kYes);
    store::entries::Transcript transcript;
    transcript.junk_candidate = i % 20 == 0;
    transcript.speech_start_ms = 200;
    transcript.speech_end_ms = 30000;
    tiers[store::entries::kT1Transcript] = store::entries::t1_member(transcript);
    tiers[store::entries::kT2Punctuated] = store::entries::text_tier_member("t2.md", entry.stardate);
    tiers[store::entries::kT3Structured] = store::entries::text_tier_member("t3.md", entry.stardate);
    entry.tiers_json = store::entries::to_column(tiers);
    entry.upload_status = "uploaded";
    entry.created_at = entry.updated_at = entry.stardate;
    must(db::models::insert_entry(db, entry), "inserting entry");
    // The flags overlap by index: entry 0 is a junk candidate, failed, stood down and struck at
    // once. Changing a modulus changes how many rows the filtered queries below match.
    if (i % 33 == 0) must(db.execute("UPDATE entries SET error = 'model timed out' WHERE id = ?", entry.id), "error");
    if (i % 4 == 0) must(db.execute("UPDATE entries SET watch_state = 'stood_down' WHERE id = ?", entry.id), "watch");
    if (i % 100 == 0) {
      must(db.execute("INSERT INTO struck_entries (uuid, struck_at) VALUES (?, ?)", entry.id,
                      entry.stardate),
           "striking");
    }
    // At the default size this puts the common word in 16,667 entries and the rare one in 10, the
    // first of them entry 7. The third text already contains the second, so a probe word occurs at
    // least three times in the indexed body.
    Texts texts = memo(words, rng, i % 6 == 0, i % 10000 == 7);
    // Straight inserts: a rewrite deletes by the unindexed id, which scans the table each time.
    must(db.execute("INSERT INTO entries_fts (entry_id, body) VALUES (?, ?)", entry.id,
                    texts.t3 + "\n\n" + texts.t2 + "\n\n" + texts.t1),
         "indexing");
  }
  must(db.execute("COMMIT"), "committing seed");
  // Moves the log's pages into the database file and empties the log, so the timed reads don't
  // have to go through a log as large as the whole seed.
  must(db.execute_script("PRAGMA wal_checkpoint(TRUNCATE);"), "checkpoint");
}

double elapsed_ms(const std::function<void()>& op) {
  auto start = Clock::now();
  op();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes a copy because it sorts. An even count yields the upper middle value, the 16th smallest of
// 30. The list must not be empty, which parse() ensures by refusing fewer than one run.
double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Medians of both sides, run alternately (and in alternating order) so that drift in the
// machine's load falls on both; one discarded warm-up run each.
std::pair<double, double> compare(int runs, const std::function<void()>& ours,
                                  const std::function<void()>& raw) {
  ours();
  raw();
  std::vector<double> ours_ms, raw_ms;
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      ours_ms.push_back(elapsed_ms(ours));
      raw_ms.push_back(elapsed_ms(raw));
    } else {
      raw_ms.push_back(elapsed_ms(raw));
      ours_ms.push_back(elapsed_ms(ours));
    }
  }
  return {median(ours_ms), median(raw_ms)};
}

// One statement through the C API alone: prepared once, then reset, bound and stepped per run,
// touching every column of every row.
class RawQuery {
 public:
  // Runs before compare() starts timing, so the raw figures leave out the cost of compiling the
  // SQL.
  RawQuery(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      die(fmt::format("preparing raw query: {}", sqlite3_errmsg(db)));
    }
  }
  // The destructor finalizes the statement, so a copy would finalize it a second time.
  RawQuery(const RawQuery&) = delete;
  RawQuery& operator=(const RawQuery&) = delete;
  ~RawQuery() { sqlite3_finalize(stmt_); }

  // Binds texts from parameter 1 and an integer after them when `limit` is given.
  size_t run(const std::vector<std::string>& texts, std::optional<int64_t> limit) {
    // A statement that has been stepped takes no new bindings until it is reset.
    sqlite3_reset(stmt_);
    int index = 1;
    for (const auto& text : texts) {
      // SQLITE_STATIC makes SQLite keep the pointer without copying, so the texts must live until
      // stepping ends. The callers' temporaries do, as they last for the whole call.
      sqlite3_bind_text(stmt_, index++, text.c_str(), static_cast<int>(text.size()), SQLITE_STATIC);
    }
    if (limit) sqlite3_bind_int64(stmt_, index, *limit);
    size_t bytes = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt_); ++c) {
        // Asking for the text first converts numbers too, so the byte count that follows is that
        // of the text. A NULL column adds nothing.
        sqlite3_column_text(stmt_, c);
        bytes += static_cast<size_t>(sqlite3_column_bytes(stmt_, c));
      }
    }
    return bytes;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// A ratio above 1 means the store took longer than raw SQLite: 1.2 ms against 0.8 ms prints 1.50.
// A raw median of zero prints 0 instead of dividing by it.
void report(const Options& options, const char* op, std::pair<double, double> medians) {
  auto [ours, raw] = medians;
  std::printf("bench=store op=%s entries=%d runs=%d median_ms=%.3f raw_median_ms=%.3f ratio=%.2f\n",
              op, options.entries, options.runs, ours, raw, raw > 0 ? ours / raw : 0.0);
  std::fflush(stdout);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option takes a value, so this check can come before the name is looked at; a lone
    // unknown argument at the end is reported as missing its value.
    if (i + 1 >= argc) die("missing value after " + arg);
    if (arg == "--entries") {
      options.entries = std::atoi(argv[++i]);
    } else if (arg == "--runs") {
      options.runs = std::atoi(argv[++i]);
    } else if (arg == "--dir") {
      options.dir = argv[++i];
    } else {
      die("unknown argument " + arg);
    }
  }
  // atoi turns text that is not a number into 0, which is refused here too.
  if (options.entries < 1 || options.runs < 1) die("--entries and --runs take positive numbers");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  // Noted before dir is filled in, so that the cleanup removes only a directory made here and not
  // one given with --dir.
  bool own_dir = options.dir.empty();
  if (own_dir) {
    // mkdtemp writes the final name over the X's in place, so it needs a string it may modify.
    std::string pattern = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("making a temporary directory");
    options.dir = pattern;
  }
  std::string path = (options.dir / "voruduv.db").string();
  auto pool = must(db::open(path), "opening database");
  auto lease = must(pool.checkout(), "checking out");
  db::Connection& db = *lease;
  auto seed_start = Clock::now();
  seed(db, options.entries);
  std::printf("bench=store op=seed entries=%d seconds=%.1f\n", options.entries,
              std::chrono::duration<double>(Clock::now() - seed_start).count());

  sqlite3* raw_db = nullptr;
  // Opened without the create flag, so a wrong path fails instead of timing an empty database. It
  // comes after the seed's commit and therefore sees all the rows.
  if (sqlite3_open_v2(path.c_str(), &raw_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    die("opening raw connection");
  }

  const int64_t page = 51;  // a page of 50 and one more to learn whether another follows
  // Takes the column list from the store's models, so the raw side reads the same columns of an
  // entry.
  const std::string select = fmt::format("SELECT {} FROM entries", db::models::kEntryColumns);
  const std::string not_struck = "(id NOT IN (SELECT uuid FROM struck_entries))";
  // The middle of the seeded range, so the cursor page starts with about half the entries on
  // either side.
  std::string later_cursor = stardate(options.entries / 2);

  {
    store::entries::ListQuery query;
    query.limit = page;
    RawQuery raw(raw_db, select + " WHERE " + not_struck + " ORDER BY stardate DESC LIMIT ?");
    report(options, "list_first_page",
           compare(options.runs, [&] { must(store::entries::list_entries(db, query), "list"); },
                   [&] { raw.run({}, page); }));
  }
  {
    store::entries::ListQuery query;
    query.limit = page;
    query.cursor = later_cursor;
    RawQuery raw(raw_db, select + " WHERE (stardate < ?) AND " + not_struck +
                             " ORDER BY stardate DESC LIMIT ?");
    report(options, "list_cursor_page",
           compare(options.runs, [&] { must(store::entries::list_entries(db, query), "list"); },
                   [&] { raw.run({later_cursor}, page); }));
  }
  {
    store::entries::ListQuery query;
    query.limit = page;
    query.mode = "note";
    query.status = "healthy";
    query.watch = "on_watch";
    // The store's three filters spelled out in SQL. In the seeded data they leave 30 of every 132
    // entries: a third are notes, a quarter of those are stood down, and errors take three more.
    // Junk and struck entries are already gone with the stood-down ones.
    RawQuery raw(raw_db,
                 select +
                     " WHERE (mode = ?) AND (error IS NULL AND json_extract(tiers_json, "
                     "'$.t1_transcript.present') = 1 AND (json_extract(tiers_json, "
                     "'$.t1_transcript.junk_candidate') IS NULL OR json_extract(tiers_json, "
                     "'$.t1_transcript.junk_candidate') != 1)) AND (watch_state = 'on_watch' OR "
                     "watch_state IS NULL) AND " +
                     not_struck + " ORDER BY stardate DESC LIMIT ?");
    report(options, "list_filtered_page",
           compare(options.runs, [&] { must(store::entries::list_entries(db, query), "list"); },
                   [&] { raw.run({"note"}, page); }));
  }
  for (const char* word : {kCommonWord, kRareWord}) {
    // Ordering by rank means that every match is scored before the limit applies, so the common
    // word costs far more than the rare one.
    RawQuery raw(raw_db,
                 "SELECT entry_id FROM entries_fts WHERE entries_fts MATCH ? ORDER BY rank LIMIT ?");
    // Compares pointers, not text, which works because the loop runs over these same two
    // constants.
    report(options, word == kCommonWord ? "search_common_word" : "search_rare_word",
           compare(
               options.runs, [&] { must(store::search::search_entries(db, word, 50), "search"); },
               [&] { raw.run({word}, 50); }));
  }
  {
    // Three statements stand against one store call, and their times add up. Struck entries are
    // counted here, unlike in the listings. A junk candidate with a transcript and no error falls
    // under none of the three.
    RawQuery healthy(raw_db,
                     "SELECT COUNT(*) FROM entries WHERE error IS NULL AND json_extract(tiers_json, "
                     "'$.t1_transcript.present') = 1 AND (json_extract(tiers_json, "
                     "'$.t1_transcript.junk_candidate') IS NULL OR json_extract(tiers_json, "
                     "'$.t1_transcript.junk_candidate') != 1)");
    RawQuery pending(raw_db,
                     "SELECT COUNT(*) FROM entries WHERE error IS NULL AND json_extract(tiers_json, "
                     "'$.t1_transcript.present') != 1");
    RawQuery broken(raw_db, "SELECT COUNT(*) FROM entries WHERE error IS NOT NULL");
    report(options, "count_by_status",
           compare(
               options.runs,
               [&] { must(store::entries::count_by_status(db, std::nullopt), "count"); },
               [&] {
             healthy.run({}, std::nullopt);
             pending.run({}, std::nullopt);
             broken.run({}, std::nullopt);
           }));
  }
  // The raw statements were finalized as their blocks ended, so the connection can close at once.
  sqlite3_close_v2(raw_db);
  if (own_dir) {
    // With an error code remove_all reports a failure instead of throwing, so a leftover directory
    // doesn't fail a finished run.
    std::error_code ignored;
    std::filesystem::remove_all(options.dir, ignored);
  }
  return 0;
}
