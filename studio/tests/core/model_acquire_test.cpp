/*
 * Downloads a model file from a fake hub on this machine and checks what ends up on disk, in the
 * status and in the log. The bytes go to a .part file next to the destination and move to the
 * final name once complete. download_resumable does one transfer and leaves the status at
 * Downloading, while acquire wraps it, skips files already present and ends in Ready or Failed.
 * The hub follows a script of modes and records the Range header of each request, which shows
 * whether a transfer resumed. The later tests cover paths, URLs and the addresses a redirect may
 * lead to.
 */
#include "models/model_acquire.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>

#include "fakes/fake_model_hub.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "utils/files.h"
#include "utils/http_client.h"
#include "utils/random.h"
#include "utils/sha256.h"

namespace voruduv_studio::model_acquire {
namespace {

namespace fs = std::filesystem;
using testing::FakeModelHub;
using Mode = FakeModelHub::Mode;

// The fixed seed gives the same bytes on each run, so digests and failures are repeatable.
std::string random_bytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

std::string digest_of(std::string_view bytes) {
  utils::Sha256 hasher;
  hasher.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size()));
  return utils::to_hex(hasher.finish());
}

// A missing file counts as size 0, which lets a test poll for a part file that does not exist yet.
uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// One model file on a fake hub, downloaded into a temporary data root.
class ModelAcquire : public ::testing::Test {
 protected:
  static constexpr size_t kSize = 300000;

  // file_ is declared before hub_ and so is filled before the hub receives it; swapping the two
  // members would pass an unconstructed string.
  ModelAcquire() : file_(random_bytes(kSize)), hub_(file_) {
    spec_.dest = root_ / "models" / "ggml-test.bin";
    spec_.url = hub_.url();
    // Registering the model gives the snapshot its first entry, which state() and error() read
    // with at(0).
    status_.register_model("whisper", "ggml-test.bin", model_status::Pending{});
    // With 300000 bytes to fetch, a step of 100000 makes progress lines appear in the log.
    options_.progress_log_step = 100000;
  }

  fs::path part() const { return root_ / "models" / "ggml-test.part"; }
  // Writes a true prefix of the hub's file, so a correctly resumed download must still give the
  // digest of the whole.
  void write_part(size_t bytes) {
    fs::create_directories(part().parent_path());
    ASSERT_TRUE(utils::files::write_atomically(part(), file_.substr(0, bytes)).has_value());
  }
  model_status::State state() const { return status_.snapshot().models.at(0).state; }
  std::string error() const {
    // The snapshot needs a name of its own: get_if returns a pointer into it, which would dangle
    // if it were a temporary.
    auto snapshot = status_.snapshot();
    auto* failed = std::get_if<model_status::Failed>(&snapshot.models.at(0).state);
    return failed ? failed->error : "(not failed)";
  }
  // Returns the error text when the file cannot be read, so a failed comparison shows the reason.
  std::string placed_digest() const {
    auto digest = sha256_file(spec_.dest);
    return digest ? *digest : digest.error().message();
  }

  testing::TempDir root_;
  std::string file_;
  FakeModelHub hub_;
  ModelSpec spec_;
  model_status::ModelStatus status_;
  DownloadOptions options_;
};

TEST_F(ModelAcquire, AWholeDownloadIsPlacedWithTheRightDigestAndProgressAlongTheWay) {
  testing::CapturedLog log;
  ASSERT_TRUE(download_resumable(spec_, status_, options_).has_value());
  EXPECT_EQ(placed_digest(), digest_of(file_));
  EXPECT_FALSE(fs::exists(part()));
  // Still Downloading with all bytes counted, because Ready is set by acquire and not by this
  // function.
  EXPECT_EQ(state(), (model_status::State(model_status::Downloading{kSize, kSize})));
  // An empty string stands for a request without a Range header, so this was one fetch from the
  // start.
  EXPECT_EQ(hub_.ranges(), std::vector<std::string>{""});
  std::string text = log.text();
  EXPECT_NE(text.find("info acquiring whisper model (pellan-requested) url=" + spec_.url),
            std::string::npos);
  EXPECT_NE(text.find("download progress url=" + spec_.url + " downloaded="), std::string::npos);
  EXPECT_NE(text.find("total=300000"), std::string::npos);
  EXPECT_NE(text.find("warning no checksum pinned for download"), std::string::npos);
  EXPECT_NE(text.find("info model acquired path=" + spec_.dest.string() + " class=Whisper"),
            std::string::npos);

  acquire(spec_, status_, options_);  // now present: no request, trusted as it is
  EXPECT_EQ(hub_.ranges().size(), 1u);
  EXPECT_EQ(state(), model_status::State(model_status::Ready{}));
}

TEST_F(ModelAcquire, APartFileResumesWithARangeOrStartsOverWhenTheHubIgnoresIt) {
  // Resuming asks for the bytes after those on disk: 120000 present gives "bytes=120000-". If the
  // hub sends the whole file anyway, the part must be started over, since appending would give
  // 420000 bytes and a wrong digest.
  struct Case {
    const char* name;
    size_t part_bytes;
    Mode mode;
    std::string range;
    bool resumed;
  } cases[] = {
      {"resumed", 120000, Mode::kRanges, "bytes=120000-", true},
      {"range ignored", 120000, Mode::kIgnoreRange, "bytes=120000-", false},
      {"empty part file counts as none", 0, Mode::kRanges, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file placed by the previous case together with any part, so each case starts
    // from its own part size.
    fs::remove_all(root_ / "models");
    write_part(c.part_bytes);
    hub_.script({{c.mode, 0}});
    size_t before = hub_.ranges().size();
    testing::CapturedLog log;
    ASSERT_TRUE(download_resumable(spec_, status_, options_).has_value()) << error();
    ASSERT_EQ(hub_.ranges().size(), before + 1);
    EXPECT_EQ(hub_.ranges().back(), c.range);
    EXPECT_EQ(placed_digest(), digest_of(file_));
    EXPECT_EQ(state(), (model_status::State(model_status::Downloading{kSize, kSize})));
    EXPECT_EQ(log.text().find("resuming download") != std::string::npos, c.resumed);
    // The warning needs a Range that was sent and ignored; an empty part sends none, so it stays
    // silent.
    EXPECT_EQ(log.text().find("server did not honor Range") != std::string::npos,
              !c.resumed && c.part_bytes > 0);
  }
}

TEST_F(ModelAcquire, ACutDownloadFailsKeepingItsPartAndTheNextResumesFromIt) {
  // Two scripted answers for two requests: the first breaks off after 120000 bytes, the second
  // serves the rest.
  hub_.script({{Mode::kCut, 120000}, {Mode::kRanges, 0}});
  acquire(spec_, status_, options_);
  EXPECT_TRUE(error().starts_with("downloading " + spec_.url + ": reading download chunk: "))
      << error();
  EXPECT_FALSE(fs::exists(spec_.dest));
  // The part keeps the bytes that did arrive, and its size becomes the start of the next range.
  EXPECT_EQ(size_of(part()), 120000u);

  acquire(spec_, status_, options_);
  EXPECT_EQ(state(), model_status::State(model_status::Ready{}));
  EXPECT_EQ(hub_.ranges(), (std::vector<std::string>{"", "bytes=120000-"}));
  EXPECT_EQ(placed_digest(), digest_of(file_));
}

TEST_F(ModelAcquire, HubRefusalsFailWithTheStatusAndItsReasonPhrase) {
  hub_.script({{Mode::kNotFound, 0}});
  testing::CapturedLog log;
  acquire(spec_, status_, options_);
  EXPECT_EQ(error(), "downloading " + spec_.url + ": download GET returned 404 Not Found");
  EXPECT_NE(log.text().find("error whisper acquisition failed error=\"downloading "),
            std::string::npos);
  // A refusal leaves no empty part file behind.
  EXPECT_FALSE(fs::exists(part()));

  // A part file the hub says is beyond the file is not a complete one.
  write_part(1000);
  hub_.script({{Mode::kComplete, 0}});
  {
    // Appending brings the part to 1000 + 300000 = 301000 bytes, more than the hub's file holds.
    std::ofstream grow(part(), std::ios::app | std::ios::binary);
    grow << std::string(kSize, 'x');
  }
  acquire(spec_, status_, options_);
  EXPECT_EQ(error(),
            "downloading " + spec_.url + ": download GET returned 416 Range Not Satisfiable");
  // The oversized part is reported but not deleted.
  EXPECT_EQ(size_of(part()), kSize + 1000);

  // Nothing is expected to listen on port 1, so this fails while sending the request and not while
  // reading a chunk, and the message tells the two apart.
  spec_.url = "http://127.0.0.1:1/model.bin";
  acquire(spec_, status_, options_);
  EXPECT_TRUE(error().starts_with("downloading http://127.0.0.1:1/model.bin: sending download "
                                  "request: "))
      << error();
}

TEST_F(ModelAcquire, APartFileThatIsAlreadyCompleteIsPlacedWhenTheHubAnswers416) {
  // All 300000 bytes are present, so the range starts exactly at the end and the hub answers 416.
  // As the sizes agree this means finished, unlike the oversized part in the test above.
  write_part(kSize);
  hub_.script({{Mode::kComplete, 0}});
  acquire(spec_, status_, options_);
  EXPECT_EQ(state(), model_status::State(model_status::Ready{})) << error();
  EXPECT_EQ(hub_.ranges(), std::vector<std::string>{"bytes=300000-"});
  EXPECT_EQ(placed_digest(), digest_of(file_));
}

TEST_F(ModelAcquire, AStalledDownloadFailsAndALaterRequestResumes) {
  // Shortened to one second so the stall is detected quickly; the error text repeats this value.
  options_.stall_time = std::chrono::seconds(1);
  hub_.script({{Mode::kStall, 50000}, {Mode::kRanges, 0}});
  acquire(spec_, status_, options_);
  EXPECT_EQ(error(), "downloading " + spec_.url +
                         ": reading download chunk: stalled: below 1 byte/s for 1 s");
  EXPECT_EQ(size_of(part()), 50000u);
  acquire(spec_, status_, options_);
  EXPECT_EQ(state(), model_status::State(model_status::Ready{})) << error();
  EXPECT_EQ(hub_.ranges().back(), "bytes=50000-");
  EXPECT_EQ(placed_digest(), digest_of(file_));
}

TEST_F(ModelAcquire, WithoutALengthTheTotalStaysUnknown) {
  hub_.script({{Mode::kNoLength, 0}});
  testing::CapturedLog log;
  ASSERT_TRUE(download_resumable(spec_, status_, options_).has_value()) << error();
  // The byte count is still exact, but the total is empty in the status and null in JSON instead
  // of 0.
  EXPECT_EQ(state(), (model_status::State(model_status::Downloading{kSize, std::nullopt})));
  EXPECT_EQ(placed_digest(), digest_of(file_));
  auto json = model_status::to_json(status_.snapshot());
  EXPECT_TRUE(json["models"][0]["total"].is_null());
  std::string text = log.text();
  auto line = text.find("download progress");
  ASSERT_NE(line, std::string::npos);
  // Looks only at the first progress line, so a total= elsewhere in the log cannot affect the
  // result.
  EXPECT_EQ(text.substr(line, text.find('\n', line) - line).find("total="), std::string::npos);
}

TEST_F(ModelAcquire, APinnedDigestIsCheckedOnTheDownloadAndOnAFileAlreadyThere) {
  spec_.sha256 = std::string(64, '0');
  acquire(spec_, status_, options_);
  EXPECT_EQ(error(), "checksum mismatch for " + spec_.url + ": expected " + *spec_.sha256 +
                         ", got " + digest_of(file_));
  // After a mismatch both the part and the destination are gone, so the next attempt starts from
  // the beginning and does not resume from bytes already rejected.
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(spec_.dest));

  std::string upper = digest_of(file_);
  // Pinned digests are compared without regard to letter case. The cast to unsigned char is needed
  // because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  spec_.sha256 = upper;
  acquire(spec_, status_, options_);
  EXPECT_EQ(state(), model_status::State(model_status::Ready{})) << error();
  // Baseline for the next two steps: a file that matches its digest adds no request, and one that
  // does not adds exactly one.
  size_t requests = hub_.ranges().size();
  acquire(spec_, status_, options_);  // verified on disk, no request
  EXPECT_EQ(hub_.ranges().size(), requests);

  ASSERT_TRUE(utils::files::write_atomically(spec_.dest, "tampered").has_value());
  acquire(spec_, status_, options_);  // replaced by a fresh download
  EXPECT_EQ(hub_.ranges().size(), requests + 1);
  EXPECT_EQ(placed_digest(), digest_of(file_));
}

TEST_F(ModelAcquire, DroppingTheOwnerCancelsARunningDownloadAndKeepsItsPart) {
  hub_.script({{Mode::kStall, 50000}});
  auto started = std::chrono::steady_clock::now();
  {
    // The inner block sets the moment of destruction: leaving it destroys the owner while the hub
    // is still stalling.
    Downloads downloads(options_);
    downloads.start(spec_, status_);
    ASSERT_TRUE(hub_.wait_for_requests(1));
    // Waits up to 500 times 10 ms for the part to reach 50000 bytes, so the cancellation happens
    // in mid-transfer and not before the first data.
    for (int i = 0; i < 500 && size_of(part()) < 50000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(size_of(part()), 50000u);
  // Read after the block, when the cancelled download has already reported its failure to the
  // status.
  EXPECT_TRUE(error().ends_with("cancelled")) << error();
}

TEST(ModelPaths, PartFileReplacesTheExtension) {
  struct Case {
    const char* dest;
    const char* part;
  } cases[] = {
      {"/m/x.bin", "/m/x.part"},
      {"/m/model", "/m/model.part"},
      {"/m/gemma.q4.gguf", "/m/gemma.q4.part"},
  };
  for (const auto& c : cases) EXPECT_EQ(part_path(c.dest), fs::path(c.part)) << c.dest;
}

TEST(ModelPaths, TheEnvironmentUrlIsUsedWholeElseTheHubFolderAndTheFileName) {
  config::Config config;
  config.data_root = "/data";
  // A relative model path is joined to the data root, while the absolute one below is used as it
  // is. Only the file name is added to the hub's base URL, not the models folder.
  config.stt.model = "models/ggml-base.en.bin";
  config.llm.model = "/abs/gemma.gguf";
  // Cleared first, because values from the environment of whoever runs the tests would change the
  // expected URLs.
  unsetenv(kWhisperUrlEnv);
  unsetenv(kFirstMateUrlEnv);
  auto whisper = spec_for(ModelClass::kWhisper, config);
  EXPECT_EQ(whisper.dest, fs::path("/data/models/ggml-base.en.bin"));
  EXPECT_EQ(whisper.url, std::string(kWhisperBase) + "ggml-base.en.bin");
  EXPECT_FALSE(whisper.sha256);
  auto mate = spec_for(ModelClass::kFirstMate, config);
  EXPECT_EQ(mate.dest, fs::path("/abs/gemma.gguf"));
  EXPECT_EQ(mate.url, std::string(kFirstMateBase) + "gemma.gguf");

  // The variable replaces the whole URL, even with a different file name, and affects only its own
  // model class.
  setenv(kWhisperUrlEnv, "http://127.0.0.1:9/exact/other.bin", 1);
  EXPECT_EQ(spec_for(ModelClass::kWhisper, config).url, "http://127.0.0.1:9/exact/other.bin");
  EXPECT_EQ(spec_for(ModelClass::kFirstMate, config).url, std::string(kFirstMateBase) + "gemma.gguf");
  // The environment is shared by the whole process, so the value must not remain for later tests.
  unsetenv(kWhisperUrlEnv);
}

// Answers every GET with a redirect to `location`.
class Redirector {
 public:
  explicit Redirector(std::string location) : location_(std::move(location)) {
    server_.Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location_);
    });
    // Binding comes before the thread starts, so the port is known to url(), and the constructor
    // returns only once the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Redirector() {
    // listen_after_bind blocks its thread until the server is stopped, so joining first would wait
    // forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/model.bin"; }

 private:
  std::string location_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ModelAcquire, ARedirectToThisMachineIsRefusedBeforeItsConnectionOpens) {
  // The hub's absolute URL, and the same reached through a relative Location.
  for (const std::string& location : {hub_.url(), std::string("//127.0.0.1:") +
                                                      hub_.url().substr(17)}) {
    Redirector redirector(location);
    spec_.url = redirector.url();
    auto done = download_resumable(spec_, status_, options_);
    ASSERT_FALSE(done.has_value()) << location;
    // Both forms give the same message with the absolute URL, so the location is resolved before
    // it is checked. The first URL is on loopback as well and is not refused: the check applies to
    // redirect targets.
    EXPECT_NE(done.error().message().find(
                  "refused redirect to " + hub_.url() +
                  ": 127.0.0.1 is a loopback, link-local or unspecified address"),
              std::string::npos)
        << done.error().message();
    // An empty list shows that the hub received no request at all.
    EXPECT_TRUE(hub_.paths().empty()) << location;
    EXPECT_FALSE(fs::exists(spec_.dest));
  }
}

TEST_F(ModelAcquire, ARedirectIsFollowedWhereTheCheckAllowsIt) {
  Redirector redirector(hub_.url("/stored/model.bin"));
  std::vector<std::string> checked;
  utils::http::StreamRequest request;
  request.url = redirector.url();
  // This check records the address and allows it. Reading it as IPv4 is valid here because the
  // redirect leads to 127.0.0.1.
  request.redirect_check = [&](const sockaddr& address) -> Status {
    char text[INET6_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text,
                sizeof text);
    checked.emplace_back(text);
    return {};
  };
  std::string body;
  long status = 0;
  auto fetched = utils::http::stream_get(
      request,
      [&](const utils::http::Head& head) -> Status {
        status = head.status;
        return {};
      },
      [&](std::span<const char> bytes) -> Status {
        body.append(bytes.data(), bytes.size());
        return {};
      });
  ASSERT_TRUE(fetched.has_value()) << fetched.error().error.message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, file_);
  // The redirecting server has the same address, so a single entry means that only the redirect
  // target was checked and not the first connection.
  EXPECT_EQ(checked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(hub_.paths(), std::vector<std::string>{"/stored/model.bin"});

  // Without a check a redirect is the request's failure, and nothing follows it.
  request.redirect_check = nullptr;
  // The default is to refuse: without a check the 302 becomes an error, and the hub's path count
  // stays at one.
  fetched = utils::http::stream_get(
      request, [](const utils::http::Head&) -> Status { return {}; },
      [](std::span<const char>) -> Status { return {}; });
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().error.message(),
            "refused redirect 302 to " + hub_.url("/stored/model.bin"));
  EXPECT_EQ(hub_.paths().size(), 1u);
}

// Tries IPv4 first and then IPv6. The storage starts zeroed and is large enough for either form;
// text that is neither leaves the family unset.
sockaddr_storage address_of(const std::string& text) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  }
  return storage;
}

// An address one of this machine's interfaces holds, other than loopback.
std::optional<std::string> own_address() {
  ifaddrs* list = nullptr;
  // On failure there is no list to free. Otherwise the loop stops at the first match and falls
  // through to the single freeifaddrs call.
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* at = list; at != nullptr && !found; at = at->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr, text,
                sizeof text);
    if (!std::string(text).starts_with("127.")) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(RedirectAddress, NothingOnThisMachineLinkLocalOrUnspecified) {
  std::vector<std::string> refused = {"127.0.0.1", "127.3.4.5",       "::1",
                                      "::ffff:127.0.0.1", "169.254.169.254", "fe80::1",
                                      "0.0.0.0",   "::",              "::ffff:0.0.0.0",
                                      "0.1.2.3"};
  // The machine's own address is known only at run time, and is left out where no interface has a
  // suitable one.
  if (auto own = own_address()) refused.push_back(*own);
  for (const auto& text : refused) {
    auto address = address_of(text);
    EXPECT_FALSE(check_redirect_address(reinterpret_cast<const sockaddr&>(address)).has_value())
        << text;
  }
  for (const std::string text : {"93.184.216.34", "2001:db8::1", "::ffff:93.184.216.34"}) {
    auto address = address_of(text);
    EXPECT_TRUE(check_redirect_address(reinterpret_cast<const sockaddr&>(address)).has_value())
        << text;
  }
}

}  // namespace
}  // namespace voruduv_studio::model_acquire
