// Figures of the speech engine: model load, mel of 30 s, the encoder on one window, the decoder per
// token, peak memory; the encoder and decoder lines also give their GFLOP/s and share of the cores'
// measured FMA peak, the decoder its read rate. By default on random models of the real tiny.en
// and base.en dimensions (f16, or the weight type --type names) and of large-v3-turbo (q8_0 unless
// --type says, its encoder at four threads); `--model PATH` takes every figure on that model file
// instead. `write` stores such a random model (also of the large-v3-turbo shape) for --model.
// --threads keeps to one thread count, --runs sets the timed runs, --greedy leaves out the beam
// search transcription, --figures keeps to the named figures (load, mel, encoder, decoder and
// transcribe, comma-separated; transcribe also on base.en and large-v3-turbo, where it is
// otherwise left out).
//
//   whisper_bench [tiny.en | base.en | large-v3-turbo] [--type f16|q8_0|q5_0] [--model PATH] [--threads N] [--runs N] [--greedy]
//                 [--figures LIST]
//   whisper_bench write tiny.en|base.en|large-v3-turbo f16|q8_0|q5_0 PATH
//   whisper_bench transcribe MODEL WAV [--greedy | --beam N] [--threads N]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "whisper_engine/context.h"
#include "whisper_engine/transcribe.h"
#include "whisper_engine/mel.h"
#include "whisper_engine/random_model.h"
#include "whisper_engine/state.h"

namespace {

using namespace whisper_engine;
using Clock = std::chrono::steady_clock;

int kRuns = 5;
std::vector<int> thread_counts = {1, 4};
bool greedy_only = false;
std::string figures;  // empty: all

bool wanted(const std::string& figure) {
  if (figures.empty()) return true;
  const std::string list = "," + figures + ",";
  return list.find("," + figure + ",") != std::string::npos;
}

struct Timing {
  double min_ms = 0;
  double median_ms = 0;
  double cpu_ms = 0;  // median processor time of the process (all threads, idle polling included)
};

double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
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
  std::printf("bench=%s model=%s threads=%d runs=%d min_ms=%.2f median_ms=%.2f cpu_ms=%.2f rss_mb=%.0f kernels=%s%s\n",
              bench, model.c_str(), threads, kRuns, t.min_ms, t.median_ms, t.cpu_ms, rss_mb(), kernel_set(),
              extra.c_str());
  std::fflush(stdout);
}

// What the fused multiply-adds of one core reach, in GFLOP/s: twelve independent chains of the
// widest vector the processor has (512 or 256 bits), for about 50 ms.
struct FmaPeak {
  int bits = 0;
  double gflops_per_core = 0;
};

// Registers 0-11 zeroed, then `steps` rounds of one multiply-add into each; R names the width.
#define FMA_COPY(R, i) "vmovaps %%" R "0, %%" R #i "\n\t"
#define FMA_STEP(R, i) "vfmadd231ps %%" R "12, %%" R "13, %%" R #i "\n\t"
#define FMA_CHAINS(R)                                                                                        \
  "vxorps %%xmm0, %%xmm0, %%xmm0\n\t" FMA_COPY(R, 1) FMA_COPY(R, 2) FMA_COPY(R, 3) FMA_COPY(R, 4)            \
      FMA_COPY(R, 5) FMA_COPY(R, 6) FMA_COPY(R, 7) FMA_COPY(R, 8) FMA_COPY(R, 9) FMA_COPY(R, 10)               \
          FMA_COPY(R, 11) "1:\n\t" FMA_STEP(R, 0) FMA_STEP(R, 1) FMA_STEP(R, 2) FMA_STEP(R, 3) FMA_STEP(R, 4)  \
              FMA_STEP(R, 5) FMA_STEP(R, 6) FMA_STEP(R, 7) FMA_STEP(R, 8) FMA_STEP(R, 9) FMA_STEP(R, 10)       \
                  FMA_STEP(R, 11) "dec %0\n\tjnz 1b\n\tvzeroupper"

FmaPeak measure_fma_peak() {
  const bool wide = __builtin_cpu_supports("avx512f");
  const bool fma = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (!wide && !fma) return {};
  constexpr long kSteps = 2'000'000;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    long steps = kSteps;
    const auto start = Clock::now();
    if (wide) {
      asm volatile(FMA_CHAINS("zmm") : "+r"(steps)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                   "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "cc");
    } else {
      asm volatile(FMA_CHAINS("ymm") : "+r"(steps)::"xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                   "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "cc");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double lanes = wide ? 16 : 8;
    best = std::max(best, static_cast<double>(kSteps) * 12 * lanes * 2 / seconds / 1e9);
  }
  return {wide ? 512 : 256, best};
}

FmaPeak fma_peak;

// Work of one 30 s window and one decoding step, from the model's dimensions: two flops a
// multiply-add, and the bytes a step reads (its weights and the cross-attention keys and values).
struct Costs {
  double encoder_gflop = 0;
  double decoder_gflop = 0;
  double decoder_mb = 0;
};

double bytes_per_weight(int32_t ftype) {
  switch (ftype % 1000) {
    case 0: return 4.0;
    case 1: return 2.0;
    case 2: return 18.0 / 32;
    case 3: return 20.0 / 32;
    case 7: return 34.0 / 32;
    case 8: return 22.0 / 32;
    case 9: return 24.0 / 32;
    default: return 0.0;
  }
}

Costs costs_of(const Hyperparams& hp, int decoder_position) {
  const double ctx = hp.n_audio_ctx;
  const double da = hp.n_audio_state;
  const double dt = hp.n_text_state;
  Costs c;
  const double stem = 2 * (2 * ctx) * 3 * hp.n_mels * da + 2 * ctx * 3 * da * da;
  const double layer = 2 * ctx * 12 * da * da + 4 * ctx * ctx * da;
  c.encoder_gflop = (stem + hp.n_audio_layer * layer) / 1e9;
  const double weights = hp.n_text_layer * 14 * dt * dt + hp.n_vocab * dt;
  const double attention = hp.n_text_layer * 4 * dt * (ctx + decoder_position + 1);
  c.decoder_gflop = (2 * weights + attention) / 1e9;
  c.decoder_mb = (weights * bytes_per_weight(hp.ftype) + hp.n_text_layer * 2 * ctx * dt * 2) / 1e6;
  return c;
}

// " gflops=... peak_share=..." of `gflop` done in `ms` on `threads` cores.
std::string rate(double gflop, double ms, int threads) {
  const double gflops = gflop / (ms / 1e3);
  char text[96];
  std::snprintf(text, sizeof text, " gflops=%.0f peak_share=%.2f", gflops,
                fma_peak.gflops_per_core > 0 ? gflops / (fma_peak.gflops_per_core * threads) : 0.0);
  return text;
}

// One discarded warm-up, then kRuns timed runs, each starting the clock itself (to leave set-up
// steps out of the figure).
Timing measure_timed(const std::function<void(const std::function<void()>&)>& fn) {
  Clock::time_point start;
  double cpu_start = 0;
  const std::function<void()> mark = [&] {
    start = Clock::now();
    cpu_start = cpu_now_ms();
  };
  fn(mark);
  std::vector<double> ms, cpu;
  for (int i = 0; i < kRuns; ++i) {
    mark();
    fn(mark);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    cpu.push_back(cpu_now_ms() - cpu_start);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  return {ms.front(), ms[ms.size() / 2], cpu[cpu.size() / 2]};
}

// One discarded warm-up, then kRuns timed runs.
Timing measure(const std::function<void()>& fn) {
  return measure_timed([&](const std::function<void()>& start) {
    start();
    fn();
  });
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

// Samples of a RIFF WAV file of 16 kHz mono 16-bit PCM or 32-bit float.
Result<std::vector<float>> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("opening " + path.string());
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail(path.string() + " is not a WAV file");
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (body + size > bytes.size()) break;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      format = u16(body);
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      if (channels != 1 || rate != 16000) return fail("need 16 kHz mono audio");
      std::vector<float> samples;
      if (format == 1 && bits == 16) {
        for (size_t i = 0; i + 2 <= size; i += 2) {
          samples.push_back(static_cast<float>(static_cast<int16_t>(u16(body + i))) / 32768.0f);
        }
      } else if (format == 3 && bits == 32) {
        samples.resize(size / 4);
        std::memcpy(samples.data(), bytes.data() + body, samples.size() * 4);
      } else {
        return fail("need 16-bit PCM or 32-bit float samples");
      }
      return samples;
    }
    at = body + size + (size & 1);
  }
  return fail(path.string() + " has no data chunk");
}

// One transcription as JSON, times in centiseconds.
int transcribe_command(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: whisper_bench transcribe MODEL WAV [--greedy | --beam N] [--threads N]\n");
    return 2;
  }
  FullParams params = FullParams::defaults(Strategy::kBeamSearch);
  params.token_timestamps = true;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--greedy") {
      params.strategy = Strategy::kGreedy;
    } else if (arg == "--beam" && i + 1 < argc) {
      params.strategy = Strategy::kBeamSearch;
      params.beam_size = std::atoi(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      params.n_threads = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  auto ctx = Context::load_file(argv[2]);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().message().c_str());
    return 1;
  }
  auto samples = read_wav(argv[3]);
  if (!samples) {
    std::fprintf(stderr, "%s\n", samples.error().message().c_str());
    return 1;
  }
  auto state = State::create(*ctx, params.n_threads);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().message().c_str());
    return 1;
  }
  auto result = transcribe(*state, params, *samples);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  nlohmann::ordered_json segments = nlohmann::ordered_json::array();
  for (const Segment& segment : result->segments) {
    nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
    for (const TokenData& t : segment.tokens) {
      tokens.push_back({{"id", t.id}, {"p", t.p}, {"t0", t.t0}, {"t1", t.t1}});
    }
    segments.push_back({{"t0", segment.t0}, {"t1", segment.t1}, {"text", segment.text}, {"tokens", tokens}});
  }
  const nlohmann::ordered_json out = {{"segments", segments}};
  std::printf("%s\n", out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  return 0;
}

// The whole transcription of the 35 s fixture, as time per decoder step.
void transcription_figures(const std::string& name, const Context& ctx) {
  auto samples = read_wav(std::filesystem::path(WHISPER_FIXTURES_DIR) / "audio/long_35s.wav");
  if (!samples) {
    std::printf("bench=transcribe model=%s skipped=\"%s\"\n", name.c_str(), samples.error().message().c_str());
    return;
  }
  for (Strategy strategy : {Strategy::kGreedy, Strategy::kBeamSearch}) {
    if (greedy_only && strategy != Strategy::kGreedy) continue;
    FullParams params = FullParams::defaults(strategy);
    params.n_threads = 4;
    params.temperature_inc = 0.0f;  // one decoding per window, as a per-token figure needs
    auto state = State::create(ctx, params.n_threads);
    if (!state) std::abort();
    int64_t steps = 0;
    const Timing t = measure([&] {
      auto result = transcribe(*state, params, *samples);
      if (!result) std::abort();
      steps = result->decoder_steps;
    });
    const std::string label = strategy == Strategy::kGreedy ? " strategy=greedy" : " strategy=beam5";
    print("transcribe_long_35s_per_token", name, params.n_threads,
          {t.min_ms / static_cast<double>(steps), t.median_ms / static_cast<double>(steps),
           t.cpu_ms / static_cast<double>(steps)},
          label + " steps=" + std::to_string(steps) + " total_median_ms=" + std::to_string(static_cast<int>(t.median_ms)));
  }
}

// The figures of one model file; a file the bench wrote itself is removed once loaded.
int model_figures(const std::string& name, const std::filesystem::path& path, bool remove_after,
                  int encoder_threads = 1) {
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
  reset_peak();
  const double base_mb = rss_mb();

  if (wanted("load")) {
    print("load", name, 1, measure([&] {
            auto ctx = Context::load_file(path);
            if (!ctx) std::abort();
          }));
  }
  auto ctx = Context::load_file(path);
  if (remove_after) std::filesystem::remove(path);
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().message().c_str());
    return 1;
  }

  const std::vector<float> samples = speech_like(30 * kSampleRate);
  for (int threads : thread_counts) {
    if (!wanted("mel")) break;
    print("mel_30s", name, threads, measure([&] { compute_mel(samples, ctx->mel_filters(), threads); }));
  }
  const Mel mel = compute_mel(samples, ctx->mel_filters(), 4);
  const Costs cost = costs_of(ctx->hparams(), 32);  // the decoder's middle position

  for (int threads : thread_counts) {
    if (!wanted("encoder") && !wanted("decoder")) break;
    auto state = State::create(*ctx, threads);
    if (!state) return 1;
    if (!state->encode(mel, 0)) return 1;
    if (wanted("encoder") && threads >= encoder_threads) {
      const Timing t = measure([&] {
        if (!state->encode(mel, 0)) std::abort();
      });
      print("encoder", name, threads, t, rate(cost.encoder_gflop, t.median_ms, threads));
    }
    if (!wanted("decoder")) continue;
    // Per token as greedy decoding steps: position 0 (the prompt) is decoded untimed, then 64
    // single-token steps are timed, so the figure holds neither the encoder nor the first step.
    constexpr int kTokens = 64;
    const Timing t = measure_timed([&](const std::function<void()>& start) {
      int32_t token = 50257;
      for (int32_t pos = 0; pos <= kTokens; ++pos) {
        if (pos == 1) start();
        auto logits = state->decode(std::span(&token, 1), pos);
        if (!logits) std::abort();
        token = static_cast<int32_t>(std::max_element(logits->begin(), logits->end() - 1600) - logits->begin());
      }
    });
    const double token_ms = t.median_ms / kTokens;
    char read[48];
    std::snprintf(read, sizeof read, " gb_per_s=%.1f", cost.decoder_mb / token_ms);  // MB per ms
    print("decoder_token", name, threads, {t.min_ms / kTokens, token_ms, t.cpu_ms / kTokens},
          " positions=1-64" + rate(cost.decoder_gflop, token_ms, threads) + read);
  }
  // Load, encode and greedy decoding: what one transcription with one candidate holds.
  std::printf("bench=peak_memory model=%s file_mb=%.1f process_base_mb=%.1f peak_rss_mb=%.1f ratio=%.2f kernels=%s\n",
              name.c_str(), file_mb, base_mb, peak_mb(), (peak_mb() - base_mb) / file_mb, kernel_set());
  std::fflush(stdout);
  const bool long_transcription = name.rfind("base.en", 0) == 0 || name.rfind("large-v3-turbo", 0) == 0;
  if (figures.empty() ? !long_transcription : wanted("transcribe")) {
    transcription_figures(name, *ctx);
    std::printf("bench=%s model=%s file_mb=%.1f peak_rss_mb=%.1f ratio=%.2f kernels=%s\n",
                greedy_only ? "peak_memory_transcribe" : "peak_memory_beam5", name.c_str(), file_mb, peak_mb(),
                (peak_mb() - base_mb) / file_mb, kernel_set());
  }
  return 0;
}

// The large-v3-turbo shape: 128 mel bins, 1280 wide, 32 encoder and 4 decoder layers.
Hyperparams large_v3_turbo_hparams() {
  return {51866, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128, 1};
}

std::optional<Hyperparams> shape_named(const std::string& name) {
  if (name == "tiny.en") return tiny_en_hparams();
  if (name == "base.en") return base_en_hparams();
  if (name == "large-v3-turbo") return large_v3_turbo_hparams();
  return std::nullopt;
}

std::optional<TensorType> type_named(const std::string& name) {
  if (name == "f16") return TensorType::kF16;
  if (name == "q8_0") return TensorType::kQ8_0;
  if (name == "q5_0") return TensorType::kQ5_0;
  return std::nullopt;
}

int write_random(const Hyperparams& hp, TensorType type, const std::filesystem::path& path) {
  RandomModelOptions options;
  options.hparams = hp;
  options.weight_type = type;
  if (auto s = write_model(make_random_model(options), path); !s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}

int random_model_figures(const std::string& name, const Hyperparams& hp, TensorType type,
                         int encoder_threads = 1) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("whisper_bench_" + name + "_" + std::to_string(::getpid()) + ".bin");
  if (int rc = write_random(hp, type, path); rc != 0) return rc;
  std::string label = name;
  if (type != TensorType::kF16) label += type == TensorType::kQ8_0 ? "-q8_0" : "-q5_0";
  return model_figures(label, path, true, encoder_threads);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "transcribe") return transcribe_command(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "write") {
    const auto shape = argc == 5 ? shape_named(argv[2]) : std::nullopt;
    const auto type = argc == 5 ? type_named(argv[3]) : std::nullopt;
    if (!shape || !type) {
      std::fprintf(stderr, "usage: whisper_bench write tiny.en|base.en|large-v3-turbo f16|q8_0|q5_0 PATH\n");
      return 2;
    }
    return write_random(*shape, *type, argv[4]);
  }
  std::string only;
  std::filesystem::path model;
  TensorType weight_type = TensorType::kF16;
  bool type_set = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--type" && i + 1 < argc && type_named(argv[i + 1])) {
      weight_type = *type_named(argv[++i]);
      type_set = true;
    } else if (arg == "--threads" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      thread_counts = {std::atoi(argv[++i])};
    } else if (arg == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      kRuns = std::atoi(argv[++i]);
    } else if (arg == "--greedy") {
      greedy_only = true;
    } else if (arg == "--figures" && i + 1 < argc) {
      figures = argv[++i];
    } else if (arg == "tiny.en" || arg == "base.en" || arg == "large-v3-turbo") {
      only = arg;
    } else {
      std::fprintf(stderr,
                   "usage: whisper_bench [tiny.en | base.en | large-v3-turbo] [--type f16|q8_0|q5_0] [--model PATH] [--threads N] "
                   "[--runs N] [--greedy] [--figures LIST] | write ... | transcribe MODEL WAV ...\n");
      return 2;
    }
  }
  std::printf("bench=build build_type=%s kernels=%s\n", WHISPER_BENCH_BUILD_TYPE, kernel_set());
  fma_peak = measure_fma_peak();
  std::printf("bench=fma_peak vector_bits=%d gflops_per_core=%.1f\n", fma_peak.bits, fma_peak.gflops_per_core);
  std::fflush(stdout);
  if (!model.empty()) {
    if (!std::filesystem::is_regular_file(model)) {
      std::fprintf(stderr, "whisper_bench: no model file at %s\n", model.c_str());
      return 1;
    }
    return model_figures(model.stem().string(), model, false);
  }
  if (only.empty() || only == "tiny.en") {
    if (int rc = random_model_figures("tiny.en", tiny_en_hparams(), weight_type); rc != 0) return rc;
  }
  if (only.empty() || only == "base.en") {
    if (int rc = random_model_figures("base.en", base_en_hparams(), weight_type); rc != 0) return rc;
  }
  // The studio's default model: its encoder only at four threads, where a 30 s window takes seconds.
  if (only.empty() || only == "large-v3-turbo") {
    if (int rc = random_model_figures("large-v3-turbo", large_v3_turbo_hparams(),
                                      type_set ? weight_type : TensorType::kQ8_0,
                                      thread_counts.size() == 1 ? thread_counts.front() : 4);
        rc != 0) {
      return rc;
    }
  }
  return 0;
}
