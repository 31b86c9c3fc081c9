// Decodes and resamples ten minutes of 48 kHz stereo AAC, made here with ffmpeg, and prints the
// time per run and the process's peak resident memory. With a file argument: decodes that file
// once and prints the outcome and the peak memory (a refused file included).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "worker/audio_decode.h"

// Times decode_to_16khz_mono on a file named by argument or on one generated for the occasion.
// Without an argument, main makes a temporary directory, has make_input run ffmpeg to fill it,
// decodes the result repeatedly in this process, and then removes the directory whether or not
// those steps worked. ffmpeg runs as a child, so its memory stays out of the peak that peak_rss_mb
// reads for this process alone.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kSeconds = 600;
// Counted runs. The loop in main makes one more, so 3 here means four decodes.
constexpr int kRuns = 3;

bool make_input(const fs::path& out) {
  // The bar separates the channels: 440 Hz mixed with 3100 Hz on the left, 660 Hz on the right.
  const std::string source =
      "aevalsrc=0.4*sin(2*PI*440*t)+0.1*sin(2*PI*3100*t)|0.4*sin(2*PI*660*t):s=48000:d=" +
      std::to_string(kSeconds);
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                                   "-y",     "-f",           "lavfi",    "-i",        source,
                                   "-c:a",   "aac",          "-b:a",     "128k",      out.string()};
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn call
  // returns; the null ends the list.
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  // A child ended by a signal counts as a failure, like a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long peak_rss_mb() {
  // On Linux ru_maxrss is in KiB and only ever rises, so main reports the highest point over all
  // its decodes.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

int decode_one(const fs::path& input) {
  const auto start = std::chrono::steady_clock::now();
  auto out = voruduv_studio::worker::audio::decode_to_16khz_mono(input);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("bench=decode input=%s outcome=\"%s\" samples=%zu ms=%.0f rss_mb=%ld\n",
              input.filename().c_str(), out ? "decoded" : out.error().message().c_str(),
              out ? out->size() : 0, ms, peak_rss_mb());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return decode_one(argv[1]);
  std::string pattern = (fs::temp_directory_path() / "decode-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "decode_bench: cannot make a temporary directory\n");
    return 1;
  }
  // Read only after mkdtemp, which replaces the X characters of pattern in place.
  const fs::path dir = pattern;
  const fs::path input = dir / "ten-minutes.m4a";
  int rc = 0;
  if (!make_input(input)) {
    std::fprintf(stderr, "decode_bench: ffmpeg could not make the input\n");
    rc = 1;
  } else {
    std::vector<double> ms;
    std::size_t samples = 0;
    // Run 0 is decoded but not recorded. With three recorded times, the median after sorting is
    // ms[1].
    for (int run = 0; run <= kRuns && rc == 0; ++run) {
      const auto start = std::chrono::steady_clock::now();
      auto out = voruduv_studio::worker::audio::decode_to_16khz_mono(input);
      const auto stop = std::chrono::steady_clock::now();
      if (!out) {
        std::fprintf(stderr, "decode_bench: %s\n", out.error().message().c_str());
        rc = 1;
        break;
      }
      samples = out->size();
      if (run > 0) ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    if (rc == 0) {
      std::sort(ms.begin(), ms.end());
      std::printf(
          "bench=decode input=aac_48k_stereo seconds=%d runs=%d samples=%zu min_ms=%.0f "
          "median_ms=%.0f rss_mb=%ld\n",
          kSeconds, kRuns, samples, ms.front(), ms[ms.size() / 2], peak_rss_mb());
    }
  }
  // With an error code passed in, a failed cleanup neither throws nor changes rc.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return rc;
}
