// Figures for the in-process language engine, on random models with the dimensions of real ones
// (written once by the project's own generator and kept in the model directory).
//
//   llm_bench [--generate]     load figures (E2B-sized Q4_K_M model), then speed figures
//   llm_bench load             load figures only
//   llm_bench speed [--threads N] [--runs N] [NAME…]
//                              prompt (512 tokens in one batch) and generation (128 tokens) speed
//                              at 1 and 4 threads (or N only), for the named models (default: all
//                              five), each line the median of N runs (default 3) with its spread
//                              each generation line with the bytes of weights a token reads and
//                              the fraction of the memory-bandwidth bound (the best read taken
//                              at the start and after each run, in a process of its own so
//                              that the probe's arrays stay out of this one's peak memory) it
//                              reaches
//   llm_bench bandwidth        memory bandwidth: a read and a triad over 512 MiB arrays at 1 and 4 threads
//   llm_bench tokenize MODEL   token ids of standard input as a JSON array
//
// The model directory is $LLM_BENCH_DIR, default /tmp/llm_bench. A missing model file is an error
// unless --generate is given, which writes it with the project's random-model generator.

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "llm_engine/generate.h"
#include "llm_engine/gguf.h"
#include "llm_engine/model.h"
#include "llm_engine/session.h"
#include "llm_engine/tensor_type.h"
#include "bench_memory.h"
#include "llm_random_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Peak resident memory of this process in MiB (VmHWM), and a way to restart its count.
double peak_rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

std::filesystem::path model_dir() {
  const char* dir = std::getenv("LLM_BENCH_DIR");
  return dir ? dir : "/tmp/llm_bench";
}

bool g_generate = false;

// The model file for `spec`; written only when --generate asks for it.
std::filesystem::path ensure_model(const llm_bench::RandomModelSpec& spec) {
  const std::filesystem::path dir = model_dir();
  const std::filesystem::path path = dir / (spec.name + ".gguf");
  if (std::filesystem::exists(path)) return path;
  if (!g_generate) {
    std::cerr << "llm_bench: no model file at " << path.string() << " (--generate writes it)\n";
    std::exit(1);
  }
  std::filesystem::create_directories(dir);
  const auto start = Clock::now();
  const std::filesystem::path partial = dir / (spec.name + ".gguf.partial");
  if (auto ok = llm_bench::write_random_model(spec, partial); !ok) {
    std::cerr << "llm_bench: " << ok.error().message() << "\n";
    std::exit(1);
  }
  std::filesystem::rename(partial, path);
  std::cerr << fmt::format("llm_bench: generated {} in {:.1f} s\n", path.string(), ms_since(start) / 1000);
  return path;
}

int tokenize(const char* path) {
  auto model = llm_engine::Model::load(path);
  if (!model) {
    std::cerr << "llm_bench: " << model.error().message() << "\n";
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto ids = (*model)->tokenizer().tokenize(text, llm_engine::AddSpecial::kYes, llm_engine::ParseSpecial::kYes);
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  std::cout << out << "]\n";
  return 0;
}

int load_figures(const llm_bench::RandomModelSpec& spec) {
  const auto path = ensure_model(spec);
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  { auto warm = llm_engine::Model::load(path); }  // discarded: brings the file into the page cache
  const int runs = 5;
  std::vector<double> times;
  double peak = 0;
  for (int r = 0; r < runs; ++r) {
    reset_peak_rss();
    const auto start = Clock::now();
    auto model = llm_engine::Model::load(path);
    times.push_back(ms_since(start));
    if (!model) {
      std::cerr << "llm_bench: " << model.error().message() << "\n";
      return 1;
    }
    peak = std::max(peak, peak_rss_mb());
  }
  std::sort(times.begin(), times.end());
  std::cout << fmt::format("bench=llm_load model={} file_mb={:.0f} runs={} min_ms={:.0f} median_ms={:.0f} "
                           "rss_mb={:.0f} rss_ratio={:.3f}\n",
                           spec.name, file_mb, runs, times.front(), times[runs / 2], peak, peak / file_mb);
  return 0;
}

// Memory bandwidth in GB/s (10^9 bytes) over arrays of 512 MiB each, split across `threads`
// threads each taking its own stretch: a read (a sum of a) and a triad (a = b + s * c, three
// arrays moved); the best of `runs` passes after a warm-up that also pages the arrays in.
struct Bandwidth {
  double read_gbs = 0, triad_gbs = 0;
};

constexpr size_t kBandwidthWords = (size_t{512} << 20) / sizeof(uint64_t);

// Runs pass(i0, i1, t) on `threads` threads over equal shares of n; the best of `runs` timed
// passes after a warm-up, in seconds.
template <class Pass>
double best_seconds(int threads, int runs, size_t n, Pass&& pass) {
  double best = 1e30;
  for (int run = 0; run <= runs; ++run) {
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { pass(n * t / threads, n * (t + 1) / threads, t); });
    for (auto& th : pool) th.join();
    const double s = ms_since(start) / 1e3;
    if (run > 0) best = std::min(best, s);
  }
  return best;
}

// Read bandwidth in GB/s over a 512 MiB array. It is taken again beside each generation run: the
// host's memory bus is shared, and a bound taken minutes earlier says little about the bus a line
// ran on. The array is freed before the next run, so it is not in that run's peak memory.
double read_gbs(int threads, int runs) {
  const std::vector<uint64_t> words(kBandwidthWords, 1);
  std::vector<uint64_t> sums(static_cast<size_t>(threads));
  const double s = best_seconds(threads, runs, words.size(), [&](size_t i0, size_t i1, int t) {
    sums[static_cast<size_t>(t)] = bench_memory::read_sum(words.data() + i0, i1 - i0);
  });
  uint64_t total = 0;
  for (uint64_t v : sums) total += v;
  if (total != words.size()) std::cerr << "llm_bench: read pass summed " << total << "\n";
  return static_cast<double>(words.size() * sizeof(uint64_t)) / s / 1e9;
}

Bandwidth measure_bandwidth(int threads, int runs) {
  const size_t n = kBandwidthWords;
  std::vector<double> a(n, 1.0), b(n, 2.0), c(n, 3.0);
  const double triad_s = best_seconds(threads, runs, n, [&](size_t i0, size_t i1, int) {
    for (size_t i = i0; i < i1; ++i) a[i] = b[i] + 3.0 * c[i];
  });
  return {read_gbs(threads, runs), 3 * static_cast<double>(n * sizeof(double)) / triad_s / 1e9};
}

// The probes again in a process of their own (`llm_bench probe`), started by a child that exits at
// once: the probe's arrays (up to 1.5 GiB) then count neither in this process's peak memory nor
// in that of its children, which a tool outside (GNU time) reports as well.
std::optional<Bandwidth> measure_apart(bool triad, int threads, int runs) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  std::string name = "llm_bench", probe = "probe", kind = triad ? "all" : "read", t = std::to_string(threads),
              r = std::to_string(runs);
  char* argv[] = {name.data(), probe.data(), kind.data(), t.data(), r.data(), nullptr};
  // Only async-signal-safe calls after fork: the engine's threads may hold locks.
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv("/proc/self/exe", argv);
      _exit(127);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; child > 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return std::nullopt;
  Bandwidth bw;
  if (std::sscanf(out.c_str(), "%lf %lf", &bw.read_gbs, &bw.triad_gbs) != 2) return std::nullopt;
  return bw;
}

std::map<int, Bandwidth> bandwidth_figures(const std::vector<int>& thread_counts, bool apart) {
  std::map<int, Bandwidth> out;
  for (int threads : thread_counts) {
    const Bandwidth bw = apart ? measure_apart(true, threads, 3).value_or(Bandwidth{}) : measure_bandwidth(threads, 3);
    out[threads] = bw;
    std::cout << fmt::format("bench=memory_bandwidth threads={} array_mib=512 read_gbs={:.1f} triad_gbs={:.1f}\n",
                             threads, bw.read_gbs, bw.triad_gbs)
              << std::flush;
  }
  return out;
}

// Bytes of weights one generated token reads: every tensor but the tables only looked up by
// token (the per-layer embeddings, and the token embeddings when a separate output matrix exists).
double bytes_per_token(const std::filesystem::path& path) {
  auto file = llm_engine::gguf::File::open(path);
  if (!file) return 0;
  const bool tied = file->tensor("output.weight") == nullptr;
  double bytes = 0;
  for (const auto& t : file->tensors()) {
    if (t.name == "per_layer_token_embd.weight" || (t.name == "token_embd.weight" && !tied)) continue;
    bytes += static_cast<double>(t.bytes);
  }
  return bytes;
}

std::vector<llm_bench::RandomModelSpec> speed_models() {
  using llm_bench::WeightMix;
  return {llm_bench::llama_1b(WeightMix::kQ8_0), llm_bench::llama_1b(WeightMix::kQ4_0),
          llm_bench::gemma4_e2b(WeightMix::kQ8_0), llm_bench::gemma4_e2b(WeightMix::kQ4_0),
          llm_bench::gemma4_e2b(WeightMix::kQ4_K_M)};
}

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

// A prompt of `depth` tokens in one decode, then 128 tokens one at a time at positions depth…
// depth+127, on a fresh session per run; each line is the median of `runs` runs with the lowest
// and highest.
int speed_figures(const llm_bench::RandomModelSpec& spec, const std::vector<int>& thread_counts, int runs,
                  int64_t depth, const std::map<int, Bandwidth>& bandwidth) {
  const auto path = ensure_model(spec);
  const double token_bytes = bytes_per_token(path);
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
  auto model = llm_engine::Model::load(path);
  if (!model) {
    std::cerr << "llm_bench: " << model.error().message() << "\n";
    return 1;
  }
  const int64_t prompt_tokens = depth, generated = 128;
  std::vector<llm_engine::TokenId> prompt;
  for (int64_t i = 0; i < prompt_tokens; ++i) prompt.push_back(static_cast<llm_engine::TokenId>(300 + (i * 7919) % 20000));
  {  // discarded warm-up: pages the weights in
    auto warm = llm_engine::Session::create(**model, {64, 4});
    if (warm) (void)(*warm)->decode(std::span(prompt).first(16));
  }
  for (int threads : thread_counts) {
    std::vector<double> prompt_tps, gen_tps;
    double rss = 0, line_read_gbs = 0;
    for (int run = 0; run < runs; ++run) {
      reset_peak_rss();
      auto session = llm_engine::Session::create(**model, {prompt_tokens + generated + 1, threads});
      if (!session) {
        std::cerr << "llm_bench: " << session.error().message() << "\n";
        return 1;
      }
      auto start = Clock::now();
      auto logits = (*session)->decode(prompt);
      const double prompt_ms = ms_since(start);
      start = Clock::now();
      for (int64_t i = 0; logits && i < generated; ++i) {
        const llm_engine::TokenId one[] = {llm_engine::greedy_token(*logits)};
        logits = (*session)->decode(one);
      }
      const double gen_ms = ms_since(start);
      if (!logits) {
        std::cerr << "llm_bench: " << logits.error().message() << "\n";
        return 1;
      }
      prompt_tps.push_back(prompt_tokens * 1000.0 / prompt_ms);
      gen_tps.push_back(generated * 1000.0 / gen_ms);
      rss = std::max(rss, peak_rss_mb());
      line_read_gbs = std::max(line_read_gbs, measure_apart(false, threads, 2).value_or(Bandwidth{}).read_gbs);
    }
    const Spread p = spread_of(prompt_tps), g = spread_of(gen_tps);
    // The bound is the best read the bus gave during the line, or at the start if that was better.
    const double bound = std::max(line_read_gbs, bandwidth.contains(threads) ? bandwidth.at(threads).read_gbs : 0.0);
    std::cout << fmt::format("bench=llm_speed model={} threads={} runs={} depth={} prompt_tokens={} prompt_tps={:.1f} "
                             "prompt_tps_min={:.1f} prompt_tps_max={:.1f} gen_tokens={} gen_tps={:.1f} "
                             "gen_tps_min={:.1f} gen_tps_max={:.1f} file_mb={:.0f} rss_mb={:.0f} rss_ratio={:.3f} "
                             "gen_gb_per_token={:.3f} gen_gbs={:.1f} read_gbs={:.1f} gen_bandwidth_fraction={:.2f}\n",
                             spec.name, threads, runs, depth, prompt_tokens, p.median, p.min, p.max, generated, g.median,
                             g.min, g.max, file_mb, rss, rss / file_mb, token_bytes / 1e9,
                             token_bytes * g.median / 1e9, bound, token_bytes * g.median / 1e9 / bound)
              << std::flush;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "tokenize") return tokenize(argv[2]);
  std::vector<int> thread_counts = {1, 4};
  int runs = 3;
  int64_t depth = 512;
  for (size_t i = 0; i < args.size();) {
    if (args[i] == "--generate") {
      g_generate = true;
      args.erase(args.begin() + static_cast<ptrdiff_t>(i));
    } else if (args[i] == "--depth" && i + 1 < args.size()) {
      depth = std::clamp<int64_t>(std::atoll(args[i + 1].c_str()), 1, 16000);
      args.erase(args.begin() + static_cast<ptrdiff_t>(i), args.begin() + static_cast<ptrdiff_t>(i) + 2);
    } else if ((args[i] == "--threads" || args[i] == "--runs") && i + 1 < args.size()) {
      const int n = std::max(1, std::atoi(args[i + 1].c_str()));
      if (args[i] == "--threads") thread_counts = {n};
      else runs = n;
      args.erase(args.begin() + static_cast<ptrdiff_t>(i), args.begin() + static_cast<ptrdiff_t>(i) + 2);
    } else {
      ++i;
    }
  }
  // One probe for a parent llm_bench: its figures alone.
  if (args.size() == 4 && args[0] == "probe") {
    const int threads = std::max(1, std::atoi(args[2].c_str()));
    const int probe_runs = std::max(1, std::atoi(args[3].c_str()));
    const Bandwidth bw = args[1] == "all" ? measure_bandwidth(threads, probe_runs)
                                          : Bandwidth{read_gbs(threads, probe_runs), 0.0};
    std::cout << fmt::format("{} {}\n", bw.read_gbs, bw.triad_gbs);
    return 0;
  }
  std::cout << fmt::format("bench=build build_type={} kernels={}\n", LLM_BENCH_BUILD_TYPE, llm_engine::kernel_set())
            << std::flush;
  if (!args.empty() && args[0] == "bandwidth") {
    bandwidth_figures(thread_counts, false);
    return 0;
  }
  const bool load = args.empty() || args[0] == "load";
  const bool speed = args.empty() || args[0] == "speed";
  if (!load && !speed) {
    std::cerr << "usage: llm_bench [--generate] [load | speed [--threads N] [--runs N] [--depth D] [NAME...] | bandwidth "
                 "[--threads N] | tokenize MODEL]\n";
    return 2;
  }
  if (load && load_figures(llm_bench::gemma4_e2b(llm_bench::WeightMix::kQ4_K_M)) != 0) return 1;
  if (!speed) return 0;
  const std::map<int, Bandwidth> bandwidth = bandwidth_figures(thread_counts, true);
  for (const auto& spec : speed_models()) {
    const bool named = args.size() <= 1 || std::find(args.begin() + 1, args.end(), spec.name) != args.end();
    if (named && speed_figures(spec, thread_counts, runs, depth, bandwidth) != 0) return 1;
  }
  return 0;
}
