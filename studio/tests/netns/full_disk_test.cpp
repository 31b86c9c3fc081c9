// The real studio on a data root that fills up: a small tmpfs mounted in a mount namespace of the
// test's own, so nothing outside the test sees it. Skips, saying why, where the machine cannot
// make the namespace.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "blackbox/studio_process.h"
#include "support/raw_http.h"
#include "support/small_disk.h"
#include "utils/error.h"

namespace voruduv_studio::testing {
namespace {

namespace fs = std::filesystem;

// A multipart upload whose audio is larger than the whole file system.
std::string oversized_upload() {
  const std::string boundary = "fullDiskBoundary";
  auto field = [&](const std::string& name, const std::string& value) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
           value + "\r\n";
  };
  std::string body = field("device_id", "phone-1") +
                     field("client_uuid", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b") +
                     field("stardate", "2026-05-27T01:15:02+02:00") + field("duration_s", "1.5") +
                     field("mode", "thoughts");
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"memo.wav\"\r\n"
          "Content-Type: audio/wav\r\n\r\n" +
          std::string(8 << 20, 'a') + "\r\n--" + boundary + "--\r\n";
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Upload-Token: " +
         std::string(StudioProcess::kToken) +
         "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

TEST(FullDisk, AnUploadThatFillsTheDiskAnswers507AndTheStudioGoesOn) {
  StudioProcess studio;
  // The small file system holds the data root alone; the config, token and logs stay outside.
  const fs::path disk = studio.data_root() / "disk";
  fs::create_directory(disk);
  studio.top_level["data_root"] = "\"" + disk.string() + "\"";
  std::optional<std::string> skipped;
  bool started = false;
  // The namespace is the thread's; the studio started from it inherits the small file system.
  std::thread inside([&] {
    skipped = mount_small_disk(disk, "size=3m,mode=0700");
    if (skipped) return;
    started = studio.start();
  });
  inside.join();
  if (skipped) GTEST_SKIP() << *skipped;
  ASSERT_TRUE(started) << studio.diagnostics();

  RawExchange exchange = raw_http(studio.port(), oversized_upload(), std::chrono::seconds(30));
  EXPECT_EQ(exchange.statuses(), "507") << exchange.received;
  EXPECT_NE(exchange.received.find(R"({"error":"insufficient storage"})"), std::string::npos);

  auto health = studio.client().Get("/health", StudioProcess::token_header());
  ASSERT_TRUE(health) << studio.diagnostics();
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace voruduv_studio::testing
