/*
 * Drives the upload route over real HTTP on the loopback address and checks the replies, the
 * database rows, the files left on disk and the notices sent. A test calls start() first: it fills
 * the server state, binds the server, runs it on a thread of its own and makes the client that
 * post() uses. What start() copies into the state, such as the free-space probe, has to be set
 * before that call. Test code and server share one database and one data root, so a test can add
 * rows, hold locks or plant files while the server runs, then read the outcome directly.
 */
#include "handlers/upload/upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <functional>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fake_transcriber.h"
#include "fakes/free_port.h"
#include "httpserver/server.h"
#include "httpserver/state.h"
#include "support/captured_log.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "store/epoch.h"
#include "support/test_db.h"
#include "utils/files.h"
#include "utils/uuid.h"
#include "worker/transcribe.h"

namespace voruduv_studio::handlers::upload {
namespace {

namespace fs = std::filesystem;
using httplib::MultipartFormData;
using httplib::MultipartFormDataItems;

// The same UUID in two letter cases. form() sends the upper-case one by default, while replies,
// rows and staging paths are expected to carry the lower-case one.
constexpr const char* kUuid = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
constexpr const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kStudioToken = "studio-secret-token";

// Builds a form that the route accepts when the audio type and the UUID are good. The four values
// of a part are name, content, file name and content type. The stardate 01:15:02 at +02:00 is
// 23:15:02 UTC on the day before, so the entry belongs to 26 May and not 27 May.
MultipartFormDataItems form(std::string audio, std::string content_type, std::string uuid = kUuid) {
  return {{"audio", std::move(audio), "memo", std::move(content_type)},
          {"device_id", "phone-1", "", ""},
          {"client_uuid", std::move(uuid), "", ""},
          {"stardate", "2026-05-27T01:15:02+02:00", "", ""},
          {"duration_s", "1.5", "", ""},
          {"mode", "thoughts", "", ""}};
}

// Works on its own copy of the form, so one base form can serve many cases. With no value the
// field is just left out; with one, it comes back at the end as a plain field without file name or
// content type, even when the field is the audio.
MultipartFormDataItems with(MultipartFormDataItems items, const std::string& name,
                            std::optional<std::string> value) {
  // Removing first keeps the form from carrying the same name twice.
  std::erase_if(items, [&](const MultipartFormData& f) { return f.name == name; });
  if (value) items.push_back({name, *value, "", ""});
  return items;
}

// Member order matters here: the notifier is built from the pool of db_, so db_ has to be declared
// before it, and members are destroyed in the reverse order.
class UploadRoute : public ::testing::Test {
 protected:
  // Returns void because the fatal ASSERT macros can be used only in functions that return
  // nothing. They leave this function alone, not the calling test.
  void start(bool require_auth) {
    const fs::path token_file = root() / "upload_token";
    ASSERT_TRUE(utils::files::write_atomically(token_file, kStudioToken, 0600).has_value());
    auto state = std::make_shared<httpserver::ManagedState>();
    state->config.data_root = root();
    state->config.upload_token_file = token_file;
    state->config.require_auth = require_auth;
    // The port is picked anew for each start and read back below for the client, so no fixed port
    // has to be free on the machine.
    state->config.http_port = testing::free_port();
    state->global_upload_token = httpserver::guards::GlobalUploadToken::from_token(kStudioToken);
    // The setting is held twice, in the config and in this guard value, and both get the same
    // argument so that they agree.
    state->require_auth.value = require_auth;
    // A new limiter per server means that wrong tokens sent in one test do not count toward a
    // lockout in another.
    state->rate_limiter = std::make_shared<httpserver::rate_limit::RateLimiter>();
    state->db_pool = db_.pool();
    state->entry_notifier = notifier_;
    state->free_space = free_space_;
    // The route is registered with token_door in front of the handler. The tests that send just a
    // request head rely on a refusal coming before the body is read.
    httpserver::Route route{httpserver::Method::kPost,        "/upload",    {},
                            httpserver::BodyKind::kMultipart, {token_door}, upload,
                            httpserver::Servers::kBoth,       false};
    auto server =
        httpserver::HttpServer::create(*httpserver::IpAddr::parse("127.0.0.1"), state, {route});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
    // Binding happens on the test's thread, before the serving thread exists, so a failure to bind
    // fails an assertion here and the client is not created for a server that has no address.
    ASSERT_TRUE(server_->bind().has_value());
    // serve() occupies this thread until TearDown() stops the server.
    thread_ = std::thread([this] { (void)server_->serve(); });
    port_ = state->config.http_port;
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  // Stops the server before joining, since the join would otherwise wait for a serve() that has no
  // reason to return. Both checks cover a start() that gave up early, with no server or no thread.
  // A thread still joinable at destruction would end the whole test program.
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  fs::path root() const { return db_.dir().path(); }
  // An empty token sends no header at all, which is different from sending an empty header. The
  // result is false when no HTTP reply came, so callers assert it before they read the status.
  httplib::Result post(const MultipartFormDataItems& items, const std::string& token = "") {
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("X-Upload-Token", token);
    return client_->Post("/upload", headers, items);
  }
  // The table name is joined into the SQL text because SQL parameters can stand for values but not
  // for table names.
  int count(const char* table) {
    return std::stoi(db_.scalar(std::string("SELECT COUNT(*) FROM ") + table));
  }
  // Files left anywhere under the data root's staging and temporary directories.
  int leftovers() {
    int n = 0;
    // The error_code form of the iterator makes a directory that does not exist count as zero
    // files instead of throwing.
    for (const char* dir : {"staging", "tmp"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root() / dir, ec);
           !ec && it != fs::recursive_directory_iterator(); ++it) {
        // Directories are not counted, so an empty staging directory goes unnoticed here; tests
        // that care about it check the path themselves.
        if (it->is_regular_file()) ++n;
      }
    }
    return n;
  }
  // Has ffmpeg synthesise one second of a 440 Hz tone at 44100 Hz and returns the encoded file's
  // bytes. The extension in the name makes ffmpeg choose the container. A failed run is reported
  // without stopping the test, because a function that returns a value cannot use the fatal
  // macros.
  std::string make_audio(const std::string& name, std::vector<std::string> codec) {
    std::vector<std::string> argv = {"ffmpeg",   "-hide_banner",
                                     "-nostdin", "-loglevel",
                                     "error",    "-y",
                                     "-f",       "lavfi",
                                     "-i",       "aevalsrc=0.3*sin(2*PI*440*t):s=44100:d=1"};
    // ffmpeg applies options to the file named after them, so the codec has to come after the
    // input and before the output path.
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back((scratch_.path() / name).string());
    auto made = testing::run_process(argv, {}, scratch_.path());
    EXPECT_EQ(made.exit_code, 0) << made.err;
    return utils::files::read_file(scratch_.path() / name).value_or("");
  }

  // The data root's free bytes as the route sees them; empty asks the file system.
  std::function<std::optional<std::uint64_t>(const fs::path&)> free_space_;
  // Owns the data root as well as the database: root() is this object's directory.
  testing::TestDb db_;
  testing::TempDir scratch_;
  entry_notifier::EntryNotifier notifier_ =
      entry_notifier::EntryNotifier::with_pool(db_.pool(), "studio-test");
  std::unique_ptr<httpserver::HttpServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(UploadRoute, RecordingsOfEveryFormatBecomeEntriesTheWorkerTranscribes) {
  // Authentication is off and the client is on loopback, so the posts in this test need no token.
  start(false);
  struct Case {
    const char* file;
    std::vector<std::string> codec;
    const char* content_type;
    const char* extension;
  };
  const std::vector<Case> cases = {
      {"a.wav", {"-c:a", "pcm_s16le"}, "audio/wav", "wav"},
      {"a.mp3", {"-c:a", "libmp3lame"}, "audio/mpeg", "mp3"},
      {"a.m4a", {"-c:a", "aac"}, "audio/mp4", "m4a"},
      {"a.ogg", {"-c:a", "libvorbis"}, "audio/ogg; codecs=vorbis", "ogg"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The counter supplies the last digit, giving ids that end in 40, 41, 42 and 43. Distinct ids
    // keep a later format from being answered as a repeat of an earlier one.
    const std::string id = fmt::format("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4{}", n++);
    auto reply = post(form(make_audio(c.file, c.codec), c.content_type, id));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 202);
    EXPECT_EQ(reply->body, R"({"id":")" + id + R"(","status":"queued"})");
    // The extension follows the declared type, also when that type has parameters: "audio/ogg;
    // codecs=vorbis" gives audio.ogg.
    EXPECT_EQ(db_.scalar("SELECT audio_path FROM entries WHERE id = ?", id),
              "staging/" + id + "/audio." + c.extension);
    EXPECT_EQ(db_.scalar("SELECT stage || '/' || status FROM jobs WHERE entry_id = ?", id),
              "transcribe/queued");

    // The worker's stage decodes what was staged.
    auto recogniser = std::make_shared<testing::FakeTranscriber>();
    recogniser->output.text = "Buy milk.";
    config::Config config;
    config.data_root = root();
    config::LiveKnobs live(config);
    // The stage is called directly, with a job filled in from the queued row, so the test needs no
    // running worker loop.
    db::models::Job job;
    job.id = std::stoi(db_.scalar("SELECT id FROM jobs WHERE entry_id = ?", id));
    job.entry_id = id;
    job.stage = "transcribe";
    auto done =
        worker::transcribe::run_with({config, db_.db(), job, live, {}}, recogniser, nullptr);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // One second of audio at 16000 samples a second gives about 16000 samples. The ten percent
    // margin allows for the padding that lossy codecs add at the ends.
    EXPECT_NEAR(double(recogniser->sample_count()), 16000.0, 1600.0);
    // The directory is the UTC date of the stardate, 2026/05/26, though the form says the 27th in
    // its own offset.
    EXPECT_EQ(utils::files::read_file(root() / "entries/2026/05/26" / id / "t1.txt").value_or(""),
              "Buy milk.");
  }
}

TEST_F(UploadRoute, RefusesBadFormsLeavingNothingBehind) {
  start(false);
  // One good recording serves all the cases, so a refusal comes from the field that was changed
  // and not from the audio.
  const std::string wav = make_audio("a.wav", {"-c:a", "pcm_s16le"});
  // This fixed text answers a form that cannot be read into its fields at all; bad() below builds
  // the bodies that say what is wrong with a value.
  const std::string unprocessable = R"({"error":"unprocessable request"})";
  auto bad = [](const char* message) { return std::string(R"({"error":")") + message + "\"}"; };
  const std::string duration = bad("duration_s must be a positive finite number");
  const std::string type =
      bad("unsupported audio content type (expected audio/ogg, audio/mp4, audio/wav, audio/mpeg)");
  struct Case {
    const char* name;
    MultipartFormDataItems items;
    int status;
    std::string body;
  };
  // The status tells two failures apart. A field that is missing or is not a number gives 422,
  // while a value that can be read but is not allowed gives 400. So "long" as a duration is 422,
  // but "0", "-0", "inf" and "NaN" all parse as numbers and are 400. Audio sent as a plain value
  // has no content type and gets the unsupported-type message.
  const std::vector<Case> cases = {
      {"no stardate", with(form(wav, "audio/wav"), "stardate", std::nullopt), 422, unprocessable},
      {"no audio", with(form(wav, "audio/wav"), "audio", std::nullopt), 422, unprocessable},
      {"duration text", with(form(wav, "audio/wav"), "duration_s", "long"), 422, unprocessable},
      {"duration zero", with(form(wav, "audio/wav"), "duration_s", "0"), 400, duration},
      {"duration negative zero", with(form(wav, "audio/wav"), "duration_s", "-0"), 400, duration},
      {"duration negative", with(form(wav, "audio/wav"), "duration_s", "-1"), 400, duration},
      {"duration infinite", with(form(wav, "audio/wav"), "duration_s", "inf"), 400, duration},
      {"duration nan", with(form(wav, "audio/wav"), "duration_s", "NaN"), 400, duration},
      {"bad uuid", with(form(wav, "audio/wav"), "client_uuid", "nope"), 400,
       bad("client_uuid must be a valid UUID")},
      {"bad stardate", with(form(wav, "audio/wav"), "stardate", "yesterday"), 400,
       bad("stardate must be ISO 8601 UTC")},
      {"mode case", with(form(wav, "audio/wav"), "mode", "Thoughts"), 400,
       bad("mode must be one of: thoughts")},
      {"webm", form(wav, "audio/webm"), 400, type},
      {"x-aiff", form(wav, "audio/x-aiff"), 400, type},
      {"audio as value", with(form(wav, "audio/wav"), "audio", "RIFF"), 400, type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = post(c.items);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    // Checked after each case, so a failure points at the very form that left a file.
    EXPECT_EQ(leftovers(), 0);
  }
  // An empty body is a malformed request, not a studio fault.
  auto empty = client_->Post("/upload", "", "multipart/form-data; boundary=xyz");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(empty->body, bad("upload body is empty"));
  // A body that is not a multipart form is answered like an unreadable form, with 422, unlike the
  // empty body above.
  auto json = client_->Post("/upload", R"({"audio":"x"})", "application/json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 422);
  // The rows are counted before the first accepted upload below, so zero covers all the refusals
  // so far.
  EXPECT_EQ(count("entries"), 0);
  EXPECT_EQ(count("jobs"), 0);

  // Accepted spellings: another letter case with parameters, bare digits, a positive offset.
  auto upper = post(with(form(wav, "Audio/WAV; codecs=1", "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b"),
                         "stardate", "2026-05-27T01:15:02+02:00"));
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->status, 202);
  // The bare digits are turned into the hyphenated lower-case form for the id.
  EXPECT_EQ(upper->body, std::string(R"({"id":")") + kId + R"(","status":"queued"})");
  // The client's own spelling is stored next to the id, without hyphens, just as it was sent.
  EXPECT_EQ(db_.scalar("SELECT client_uuid FROM entries"), "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b");

  // The other names recorders give the same types.
  const std::pair<const char*, const char*> aliases[] = {
      {"audio/x-wav", "wav"},  {"audio/wave", "wav"},   {"audio/vnd.wave", "wav"},
      {"audio/x-m4a", "m4a"},  {"audio/m4a", "m4a"},    {"audio/mpeg3", "mp3"},
      {"audio/x-mpeg", "mp3"},
  };
  int n = 0;
  for (const auto& [alias, extension] : aliases) {
    SCOPED_TRACE(alias);
    // Two digits complete the UUID, from 3b00 to 3b06, so none of these collides with the id
    // stored just above.
    const std::string uuid = fmt::format("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3b{:02}", n++);
    auto taken = post(form(wav, alias, uuid));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 202) << taken->body;
    EXPECT_EQ(db_.scalar("SELECT audio_path FROM entries WHERE id = ?", uuid),
              "staging/" + uuid + "/audio." + extension);
  }
}

// Each upload gives its connection back before recording its notices, so many at once neither
// wait on the pool nor fail; every one is stored and announced.
TEST_F(UploadRoute, FiftyConcurrentUploadsAreAllAccepted) {
  start(false);
  // One mebibyte of the letter a is not audio, but the route stores an upload without decoding it,
  // so the size is what matters here.
  const std::string audio(1 << 20, 'a');
  constexpr int kUploads = 50;
  // Sized in advance so that each thread writes an element of its own; no lock is needed and the
  // vector never grows under the threads.
  std::vector<int> statuses(kUploads, 0);
  std::vector<std::thread> senders;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kUploads; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and outlives them through the joins below.
    senders.emplace_back([&, i] {
      // A client per thread lets the requests overlap; one shared client would send them one after
      // another.
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(std::chrono::seconds(60));
      client.set_write_timeout(std::chrono::seconds(60));
      auto reply = client.Post("/upload", form(audio, "audio/wav", utils::new_uuid_v4()));
      // A missing reply is stored as -1, so it lowers the count of 202s instead of being
      // dereferenced.
      statuses[i] = reply ? reply->status : -1;
    });
  }
  for (auto& sender : senders) sender.join();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  // The time is printed for information and not asserted, as it depends on the machine.
  std::cout << "50 concurrent 1 MB uploads answered in " << took.count() << " ms\n";
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), kUploads);
  EXPECT_EQ(count("entries"), kUploads);
  EXPECT_EQ(count("jobs"), kUploads);
  EXPECT_EQ(db_.scalar("SELECT COUNT(*) FROM activity_log WHERE kind = 'entry-arrived'"),
            std::to_string(kUploads));
  // One staged file per upload and no temporary file besides.
  EXPECT_EQ(leftovers(), kUploads);
}

// Resets clear the log while uploads come in. An upload is either kept whole (its row and its
// staged audio) or answered 503 with Retry-After and kept nothing, so sending it again keeps it.
TEST_F(UploadRoute, UploadsRacingLogResetsAreKeptWholeOrToldToRetry) {
  start(false);
  std::atomic<bool> racing = true;
  std::atomic<int> resets = 0;
  std::thread resetter([&] {
    // The flag ends the loop once the senders are done; the upper bound keeps it finite if the
    // flag is not cleared.
    for (int i = 0; racing && i < 100000; ++i) {
      // The lease comes from the pool the server uses and goes back at the end of each pass, so
      // uploads get their turn at a connection. A failed checkout just tries again.
      auto lease = db_.pool().checkout();
      if (!lease) continue;
      // Clears that did not succeed are left out of the count, so the count proves real resets.
      if (store::epoch::clear_live_log(lease->connection(), root())) ++resets;
    }
  });
  constexpr int kSenders = 4;
  constexpr int kEach = 40;
  std::vector<std::string> ids(kSenders * kEach);
  // The ids are made before any upload so that a refused one can later be sent again under the
  // same id.
  for (auto& id : ids) id = utils::new_uuid_v4();
  std::vector<int> statuses(ids.size(), 0);
  std::vector<std::string> retry_after(ids.size());
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(std::chrono::seconds(30));
      // Sender t handles the ids from t * 40 up to but not including (t + 1) * 40, so sender 1
      // takes 40 to 79 and no two threads write the same element.
      for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
        auto reply = client.Post("/upload", form("RIFF-audio", "audio/wav", ids[i]));
        statuses[i] = reply ? reply->status : -1;
        if (reply) retry_after[i] = reply->get_header_value("Retry-After");
      }
    });
  }
  for (auto& sender : senders) sender.join();
  // Lowered after the senders have finished, so that clears can overlap the uploads to the end.
  // The resetter is then joined before the database is examined.
  racing = false;
  resetter.join();
  // Without at least one successful clear the race did not take place and the checks below would
  // prove nothing.
  EXPECT_GT(resets.load(), 0);

  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(statuses[i] == 202 || statuses[i] == 503) << ids[i] << " " << statuses[i];
    if (statuses[i] == 503) {
      EXPECT_EQ(retry_after[i], "2") << ids[i];
    }
  }
  // No row outlives its audio: a clear never ran between an upload's staging and its commit.
  auto stmt = db_.db().prepare("SELECT id, audio_path FROM entries");
  ASSERT_TRUE(stmt.has_value());
  while (stmt->step().value_or(false)) {
    EXPECT_TRUE(fs::exists(root() / stmt->text(1))) << stmt->text(0);
  }
  // What was refused is kept when sent again.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (statuses[i] != 503) continue;
    // No clear runs any more, so the same id has to be accepted. A 409 here would mean that the
    // refused attempt had left its row behind.
    auto again = post(form("RIFF-audio", "audio/wav", ids[i]));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 202) << again->body;
  }
}

// Another writer holding the database past the busy timeout is a moment's wait for the device,
// not a failure of the studio.
TEST_F(UploadRoute, ADatabaseHeldByAnotherWriterAnswers503WithRetryAfter) {
  start(false);
  auto other = db::Connection::open((root() / "voruduv.db").string());
  ASSERT_TRUE(other.has_value());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, and
  // keeps it until the ROLLBACK below.
  ASSERT_TRUE((*other)->execute_script("BEGIN IMMEDIATE;").has_value());
  client_->set_read_timeout(std::chrono::seconds(30));  // past the studio's busy timeout
  // Created before the request so that the line logged while answering it is caught.
  testing::CapturedLog log;
  auto held = post(form("RIFF-audio", "audio/wav"));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 503) << held->body;
  EXPECT_EQ(held->get_header_value("Retry-After"), "2");
  // The owner can tell why a device kept retrying.
  EXPECT_NE(log.text().find("upload: answered 503"), std::string::npos) << log.text();
  ASSERT_TRUE((*other)->execute_script("ROLLBACK;").has_value());
  // The audio staged for the refused upload is gone, and the same recording is then accepted with
  // 202, which shows that no row stayed either.
  EXPECT_EQ(leftovers(), 0);
  auto again = post(form("RIFF-audio", "audio/wav"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 202) << again->body;
}

TEST_F(UploadRoute, RefusesWithLessThanAGibibyteFreeAndAcceptsWithExactlyThat) {
  std::uint64_t free_bytes = 0;
  // Captures the variable by reference, so each case can change what the running server sees. It
  // is set before start() because start() hands the function to the server state.
  free_space_ = [&free_bytes](const fs::path&) { return std::optional(free_bytes); };
  start(false);
  struct Case {
    std::uint64_t free;
    const char* uuid;
    int status;
  };
  // The limit is 1073741824 bytes, and the five bytes of "audio" already stored for the request
  // are added back to the free space. With 6 bytes below the limit the sum is 1073741823, which is
  // refused; with 5 below it reaches the limit exactly and is accepted.
  const Case cases[] = {
      // The five bytes of audio are held twice while the request lasts; counted once.
      {(std::uint64_t{1} << 30) - 6, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a41", 507},
      {0, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a42", 507},
      {(std::uint64_t{1} << 30) - 5, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a44", 202},
      {std::uint64_t{1} << 30, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a43", 202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free);
    free_bytes = c.free;
    auto reply = post(form("audio", "audio/wav", c.uuid));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 507) {
      EXPECT_EQ(reply->body, R"({"error":"insufficient storage"})");
      // The directory itself must be absent too, which a count of files would not show.
      EXPECT_FALSE(fs::exists(root() / "staging" / c.uuid));
    }
  }
  EXPECT_EQ(count("entries"), 2);
  EXPECT_EQ(leftovers(), 2);
}

TEST_F(UploadRoute, AnUploadRefusedAfterStagingTakesItsAudioAway) {
  start(false);
  // Without this table the upload cannot queue its job, so it fails at a point where its audio is
  // already staged.
  db_.exec("DROP TABLE jobs");
  auto reply = post(form("audio", "audio/wav"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(leftovers(), 0);
  // leftovers() counts files alone; this also proves that the recording's own directory was
  // removed.
  EXPECT_FALSE(fs::exists(root() / "staging" / kId));
}

// Another upload of the same recording still being stored (its copy staged, its row not yet
// committed): the repeat waits for it and, while it stays undecided, is told to come back rather
// than that the studio is broken. The copy staged stays as it is.
TEST_F(UploadRoute, ARepeatWhileTheFirstCopyIsStillBeingStoredIsToldToComeBack) {
  start(false);
  // Plants by hand what an upload in progress looks like: a file in the staging directory and no
  // row in the database.
  const fs::path staged = root() / "staging" / kId / "audio.wav";
  fs::create_directories(staged.parent_path());
  // The stream is a temporary and closes at the end of the statement, so the text is in the file
  // before the request is sent.
  std::ofstream(staged) << "first recording";
  auto repeat = post(form("second recording", "audio/wav"));
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->status, 503);
  EXPECT_EQ(repeat->get_header_value("Retry-After"), "2");
  EXPECT_EQ(utils::files::read_file(staged).value_or(""), "first recording");
  EXPECT_EQ(count("entries"), 0);
  // The first one refused after all: its copy went, and the repeat is taken.
  fs::remove_all(staged.parent_path());
  auto taken = post(form("second recording", "audio/wav"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, 202);
  EXPECT_EQ(utils::files::read_file(staged).value_or(""), "second recording");
}

TEST_F(UploadRoute, RepeatedRecordingAnswers409WithoutTouchingTheStagedAudio) {
  start(false);
  // Subscribed before the first upload, so that its notices are waiting in the queue when they are
  // read at the end.
  auto notices = notifier_.subscribe();
  auto first = post(form("first recording", "audio/wav"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 202);
  const fs::path staged = root() / "staging" / kId / "audio.wav";
  // Upper case, lower case and the urn:uuid: form all name one recording, and the reply gives its
  // id in the same form for all three.
  for (const char* again : {kUuid, kId, "urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"}) {
    SCOPED_TRACE(again);
    auto repeat = post(form("second recording", "audio/wav", again));
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->status, 409);
    EXPECT_EQ(repeat->body, std::string(R"({"id":")") + kId + R"(","status":"queued"})");
  }
  EXPECT_EQ(utils::files::read_file(staged).value_or(""), "first recording");
  EXPECT_EQ(leftovers(), 1);
  EXPECT_EQ(count("entries"), 1);
  EXPECT_EQ(count("jobs"), 1);

  // Only the first upload was announced: a new-entry notice, then the arrival from a phone.
  auto new_entry = notices.recv_for(std::chrono::seconds(0));
  ASSERT_TRUE(new_entry.value.has_value());
  EXPECT_EQ(std::get<entry_notifier::EntryNotice>(*new_entry.value).entry_id, kId);
  auto arrived = notices.recv_for(std::chrono::seconds(0));
  ASSERT_TRUE(arrived.value.has_value());
  const auto& event = std::get<entry_notifier::ActivityEvent>(*arrived.value);
  EXPECT_EQ(event.kind, entry_notifier::ActivityKind::kEntryArrived);
  ASSERT_TRUE(event.source.has_value());
  EXPECT_EQ(event.source->node_kind, "phone");
  EXPECT_EQ(event.source->device_id, "phone-1");
  // An empty queue after two notices shows that the three repeats announced nothing.
  EXPECT_FALSE(notices.recv_for(std::chrono::seconds(0)).value.has_value());
}

TEST_F(UploadRoute, ChecksTokensPerDeviceAndLocksOutGuessers) {
  start(true);
  // Registers a phone with a token of its own while the server is running; the requests below are
  // judged by this row.
  db_.exec(
      "INSERT INTO peers (device_id, status, upload_token) VALUES ('phone-1', 'active', "
      "'phone-token')");
  auto bare = post(form("x", "audio/wav"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 401);
  EXPECT_EQ(bare->body, R"({"error":"unauthorized"})");

  auto own = post(form("x", "audio/wav"), "phone-token");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 202);

  // The studio token is refused here because the form names phone-1, which has its own token. The
  // body differs from the one for a request without a token.
  auto studio = post(form("x", "audio/wav", "11111111-2222-4333-8444-555555555555"), kStudioToken);
  ASSERT_TRUE(studio);
  EXPECT_EQ(studio->status, 401);
  EXPECT_EQ(studio->body, R"({"error":"upload token rejected"})");

  // The same recording and token are accepted once the form names a device with no row in peers,
  // so the refused attempt kept nothing.
  auto desktop = post(with(form("x", "audio/wav", "11111111-2222-4333-8444-555555555555"),
                           "device_id", "desktop-abc"),
                      kStudioToken);
  ASSERT_TRUE(desktop);
  EXPECT_EQ(desktop->status, 202);

  // Five wrong tokens are enough to lock the address, so the reply after the loop must be 429. The
  // replies inside the loop are not examined.
  for (int i = 0; i < 5; ++i)
    post(form("x", "audio/wav"), "wrong");
  auto locked = post(form("x", "audio/wav"), "wrong");
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 429);
  EXPECT_EQ(locked->get_header_value("Retry-After"), "60");
  // The lock holds back wrong tokens only: the phone's own is served (the recording is in).
  auto served = post(form("x", "audio/wav"), "phone-token");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 409);
  // The two accepted recordings, one from the phone and one from the desktop.
  EXPECT_EQ(leftovers(), 2);
}

// Sends raw request bytes and gives the status code of the reply.
int raw_status(uint16_t port, const std::string& request) {
  const int fd = voruduv_studio::testing::raw_connect(port);
  if (fd < 0) return -1;
  // The rest of the promised body never comes; the server answers once its read times out.
  timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[512] = {};
  const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
  ::close(fd);
  // A reply starts like "HTTP/1.1 413": eight characters of version, a space, then the code at
  // positions 9 to 11. Fewer than 12 bytes, a timeout or a closed connection gives -1.
  if (n < 12) return -1;
  return std::stoi(std::string(buffer + 9, 3));
}

// The form as a client streaming it would send it, boundary "xyz".
std::string form_body(const MultipartFormDataItems& items) {
  std::string body;
  for (const auto& item : items) {
    body += "--xyz\r\nContent-Disposition: form-data; name=\"" + item.name + "\"";
    // File name and content type are written only when present, so the audio goes out as a file
    // part and the other fields as plain values.
    if (!item.filename.empty()) body += "; filename=\"" + item.filename + "\"";
    body += "\r\n";
    if (!item.content_type.empty()) body += "Content-Type: " + item.content_type + "\r\n";
    body += "\r\n" + item.content + "\r\n";
  }
  return body + "--xyz--\r\n";
}

TEST_F(UploadRoute, TakesAChunkedFormAndRefusesAnOversizedLengthBeforeReadingIt) {
  start(false);
  const std::string head =
      "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=xyz\r\n";
  // The head promises 600000000 bytes but a single boundary line follows, so 413 has to come from
  // the length alone.
  EXPECT_EQ(raw_status(port_, head + "Content-Length: 600000000\r\n\r\n--xyz\r\n"), 413);
  EXPECT_EQ(leftovers(), 0);
  // A client streaming from a generator knows no length: the form comes in small chunks.
  const std::string body = form_body(form(std::string(5000, 'a'), "audio/wav"));
  auto chunked = client_->Post(
      "/upload",
      [&body](size_t offset, httplib::DataSink& sink) {
        // The library calls this again and again, with offset as the number of bytes written so
        // far. At 700 bytes a call, the 5000 bytes of audio alone need at least eight chunks, and
        // done() ends the body.
        if (offset < body.size()) {
          sink.write(body.data() + offset, std::min<size_t>(700, body.size() - offset));
        } else {
          sink.done();
        }
        return true;
      },
      "multipart/form-data; boundary=xyz");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->status, 202) << chunked->body;
  EXPECT_EQ(count("entries"), 1);
  EXPECT_EQ(leftovers(), 1);  // the staged audio, whole
  auto broken = client_->Post(
      "/upload",
      [](size_t offset, httplib::DataSink& sink) {
        // Opens a part and then ends the stream, so the chunked transfer is complete but the form
        // inside it is not.
        if (offset == 0) sink.write("--xyz\r\n", 7);
        sink.done();
        return true;
      },
      "multipart/form-data; boundary=xyz");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 422);
  EXPECT_EQ(count("entries"), 1);
}

TEST_F(UploadRoute, AStrangersTokenIsRefusedBeforeItsBodyIsRead) {
  start(true);
  db_.exec(
      "INSERT INTO peers (device_id, status, upload_token) VALUES ('phone-1', 'active', "
      "'phone-token'), ('phone-2', 'revoked', 'old-token')");
  // Only the head is sent: the answer comes from it alone.
  auto head = [](const std::string& token) {
    // The head promises a million bytes that are not sent, so a server that waited for the body
    // could not answer yet.
    return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Upload-Token: " + token +
           "\r\nContent-Type: multipart/form-data; boundary=xyz\r\nContent-Length: 1000000\r\n\r\n";
  };
  // A revoked device's token is refused exactly like one that no device has.
  for (std::string token : {"wrong", "old-token"}) {
    SCOPED_TRACE(token);
    auto refused = testing::raw_http(port_, head(token));
    EXPECT_EQ(refused.statuses(), "401");
    // The connection has to close, because the promised body was not read and later bytes could
    // not be told apart from it.
    EXPECT_TRUE(refused.closed);
    EXPECT_NE(refused.received.find(R"({"error":"upload token rejected"})"), std::string::npos);
  }
  EXPECT_EQ(leftovers(), 0);
  // Each early refusal counts toward the lockout; a device's own token, even one naming another
  // device in its form, guessed nothing.
  auto other = post(with(form("x", "audio/wav"), "device_id", "phone-3"), "phone-token");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401);
  // The two refusals above and these two make four, and the next wrong token is the fifth and
  // locks. Had the mismatched form counted as well, the second pass here would already give 429.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(testing::raw_http(port_, head("wrong")).statuses(), "401");
  EXPECT_EQ(testing::raw_http(port_, head("wrong")).statuses(), "429");
  auto served = post(form("x", "audio/wav"), "phone-token");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 202);
}

}  // namespace
}  // namespace voruduv_studio::handlers::upload
