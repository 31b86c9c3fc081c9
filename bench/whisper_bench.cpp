// Figures of the speech engine on random models of the real tiny.en and base.en dimensions:
// model load, mel of 30 s, the encoder on one window, the decoder per token, peak memory.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "whisper_engine/context.h"
#include "whisper_engine/mel.h"
#include "whisper_engine/random_model.h"
#include "whisper_engine/state.h"

namespace {

using namespace whisper_engine;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 5;

struct Timing {
  double min_ms = 0;
  double median_ms = 0;
};

// One discarded warm-up, then kRuns timed runs.
Timing measure(const std::function<void()>& fn) {
  fn();
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size(), nullptr, 10);
  }
  return 0;
}

// Resets the peak resident size, so the generator's memory does not count.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

double rss_mb() { return static_cast<double>(status_kb("VmRSS:")) / 1024.0; }
double peak_mb() { return static_cast<double>(status_kb("VmHWM:")) / 1024.0; }

void print(const char* bench, const std::string& model, int threads, const Timing& t, const std::string& extra = "") {
  std::printf("bench=%s model=%s threads=%d runs=%d min_ms=%.2f median_ms=%.2f rss_mb=%.0f%s\n", bench,
              model.c_str(), threads, kRuns, t.min_ms, t.median_ms, rss_mb(), extra.c_str());
  std::fflush(stdout);
}

std::vector<float> speech_like(size_t n) {
  std::vector<float> samples(n);
  uint32_t seed = 1;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f) + (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.1f;
  }
  return samples;
}

int run_model(const std::string& name, const Hyperparams& hp) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("whisper_bench_" + name + "_" + std::to_string(::getpid()) + ".bin");
  {
    RandomModelOptions options;
    options.hparams = hp;
    options.weight_type = TensorType::kF16;
    if (auto s = write_model(make_random_model(options), path); !s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      return 1;
    }
  }
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  reset_peak();
  const double base_mb = rss_mb();

  print("load", name, 1, measure([&] {
          auto ctx = Context::load_file(path);
          if (!ctx) std::abort();
        }));
  auto ctx = Context::load_file(path);
  std::filesystem::remove(path);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().message().c_str());
    return 1;
  }

  const std::vector<float> samples = speech_like(30 * kSampleRate);
  for (int threads : {1, 4}) {
    print("mel_30s", name, threads, measure([&] { compute_mel(samples, ctx->mel_filters(), threads); }));
  }
  const Mel mel = compute_mel(samples, ctx->mel_filters(), 4);

  for (int threads : {1, 4}) {
    auto state = State::create(*ctx, threads);
    if (!state) return 1;
    print("encoder", name, threads, measure([&] {
            if (!state->encode(mel, 0)) std::abort();
          }));
    // Per token: the prompt once, then 64 single-token steps, as greedy decoding does.
    constexpr int kTokens = 64;
    const Timing t = measure([&] {
      int32_t token = 50257;
      for (int32_t pos = 0; pos < kTokens; ++pos) {
        auto logits = state->decode(std::span(&token, 1), pos);
        if (!logits) std::abort();
        token = static_cast<int32_t>(std::max_element(logits->begin(), logits->end() - 1600) - logits->begin());
      }
    });
    print("decoder_token", name, threads, {t.min_ms / kTokens, t.median_ms / kTokens});
  }
  std::printf("bench=peak_memory model=%s type=f16 file_mb=%.1f process_base_mb=%.1f peak_rss_mb=%.1f ratio=%.2f\n",
              name.c_str(), file_mb, base_mb, peak_mb(), (peak_mb() - base_mb) / file_mb);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "tiny.en") {
    if (int rc = run_model("tiny.en", tiny_en_hparams()); rc != 0) return rc;
  }
  if (only.empty() || only == "base.en") {
    if (int rc = run_model("base.en", base_en_hparams()); rc != 0) return rc;
  }
  return 0;
}
