// Long recordings end to end: a speech clip repeated into 16 kHz mono 16-bit WAV files of one
// and four hours (made here with ffmpeg), each decoded into the spool and transcribed by the
// speech engine on a model of the base dimensions, in a process of its own so that each peak
// resident size is its own. Prints per file the decode's and the whole run's peak memory and the
// time per audio hour. The model's decoder is scripted to one word per window, so the time is the
// pipeline's and the encoder's; --random gives it random weights instead, whose windows each run
// to the token limit.
//
//   long_audio_bench [--random] [--hours H ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "whisper_engine/random_model.h"
#include "whisper_engine/vocabulary.h"
#include "worker/audio_spool.h"
#include "worker/whisper_transcriber.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool spawn(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  }
  return 0;
}

// Processor time of this process, all threads: less moved by a loaded machine than the clock.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The child: one file, decode then transcription.
int measure(const fs::path& wav, const fs::path& model, const fs::path& tmp, double hours,
            const std::string& kind) {
  const auto start = Clock::now();
  auto spool = voruduv_studio::worker::audio::SpooledAudio::decode(wav, tmp);
  if (!spool) {
    std::fprintf(stderr, "decode: %s\n", spool.error().message().c_str());
    return 1;
  }
  const double decode_s = seconds_since(start);
  const long decode_peak = peak_mb();
  auto recogniser = voruduv_studio::worker::transcriber::WhisperTranscriber::load(model);
  if (!recogniser) {
    std::fprintf(stderr, "load: %s\n", recogniser.error().message().c_str());
    return 1;
  }
  const auto recognise_start = Clock::now();
  auto out = (*recogniser)->recognise(*spool, std::nullopt, {}, {});
  if (!out) {
    std::fprintf(stderr, "transcribe: %s\n", out.error().message().c_str());
    return 1;
  }
  const double recognise_s = seconds_since(recognise_start);
  std::printf(
      "bench=long_audio model=%s hours=%.2f audio_s=%.0f decode_s=%.1f decode_peak_rss_mb=%ld "
      "transcribe_s=%.1f total_s_per_audio_hour=%.1f cpu_s_per_audio_hour=%.1f peak_rss_mb=%ld "
      "words=%zu spilled=%d\n",
      kind.c_str(), hours, spool->seconds(), decode_s, decode_peak, recognise_s,
      (decode_s + recognise_s) / hours, cpu_seconds() / hours, peak_mb(), out->words.size(),
      spool->spilled() ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--child") {
    return measure(argv[2], argv[3], argv[4], std::atof(argv[5]), argv[6]);
  }
  std::vector<double> hours;
  bool random = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hours" && i + 1 < argc) {
      hours.push_back(std::atof(argv[++i]));
    } else if (arg == "--random") {
      random = true;
    } else {
      std::fprintf(stderr, "usage: long_audio_bench [--random] [--hours H ...]\n");
      return 2;
    }
  }
  if (hours.empty()) hours = {1.0, 4.0};

  std::string pattern = (fs::temp_directory_path() / "long-audio-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path dir = pattern;
  int rc = 0;
  whisper_engine::RandomModelOptions options;
  options.hparams = whisper_engine::base_en_hparams();
  const fs::path model = dir / "base.bin";
  const whisper_engine::SpecialTokens s = whisper_engine::special_tokens_for(options.hparams.n_vocab);
  const std::pair<int32_t, int32_t> script[] = {{s.sot, 1000}, {1000, s.beg + 1500}, {s.beg + 1500, s.eot}};
  using Made = whisper_engine::Result<whisper_engine::ModelFile>;
  Made made = random ? Made(whisper_engine::make_random_model(options))
                     : whisper_engine::make_scripted_model(options, script);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    rc = 1;
  } else if (auto written = whisper_engine::write_model(*made, model); !written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
    rc = 1;
  }
  for (double h : hours) {
    if (rc != 0) break;
    const fs::path wav = dir / "memo.wav";
    const std::string clip = std::string(WHISPER_FIXTURES_DIR) + "/audio/long_35s.wav";
    if (!spawn({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-stream_loop", "-1",
                "-i", clip, "-t", std::to_string(static_cast<int>(h * 3600)), "-ac", "1", "-ar", "16000",
                "-c:a", "pcm_s16le", wav.string()})) {
      std::fprintf(stderr, "long_audio_bench: ffmpeg could not make the input\n");
      rc = 1;
      break;
    }
    if (!spawn({"/proc/self/exe", "--child", wav.string(), model.string(), (dir / "tmp").string(),
                std::to_string(h), random ? "random" : "scripted"})) {
      rc = 1;
    }
    fs::remove(wav);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return rc;
}
