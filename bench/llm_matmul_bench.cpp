// One-token matrix products of a model's weights, away from the rest of the forward pass: per kind
// of matrix (type, layout, the output matrix apart; with --shapes, its rows × columns too) the
// bytes read per second when every matrix of that kind is taken in turn, layer after layer, as a
// generated token takes them, so each product reads from memory and not from a cache the previous
// one warmed.
//
//   llm_matmul_bench [--threads N] [--reps N] [--shapes] NAME…
//                                     (models in $LLM_BENCH_DIR, default /tmp/llm_bench)

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bench_memory.h"
#include "llm_engine/model.h"
#include "model_data.h"
#include "ops.h"
#include "thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;
using llm_engine::Weight;

struct Kind {
  std::vector<const Weight*> weights;
  double bytes = 0;
};

// The best of a few reads of a 512 MiB array on the pool's threads, in GB/s: the bound the
// products are held to, taken beside them.
double read_gbs(llm_engine::ThreadPool& pool) {
  const std::vector<uint64_t> words((size_t{512} << 20) / sizeof(uint64_t), 1);
  const int64_t n = static_cast<int64_t>(words.size());
  std::atomic<uint64_t> sum{0};
  double best = 1e30;
  for (int run = 0; run < 4; ++run) {
    const auto start = Clock::now();
    pool.parallel_for(n, n / pool.size(), [&](int64_t begin, int64_t end) {
      sum += bench_memory::read_sum(words.data() + begin, static_cast<size_t>(end - begin));
    }, 1);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (run > 0) best = std::min(best, s);
  }
  if (sum == 0) std::cerr << "llm_matmul_bench: the read pass summed nothing\n";
  return static_cast<double>(words.size() * sizeof(uint64_t)) / best / 1e9;
}

std::string kind_name(const llm_engine::ModelData& m, const Weight& w, bool shapes) {
  const bool output = w.data == m.output.data;
  return fmt::format("{}{}{}{}", llm_engine::traits(w.type).name, w.interleaved ? "/grouped" : "", output ? "/output" : "",
                     shapes ? fmt::format("/{}x{}", w.rows, w.cols) : "");
}

int run(const std::filesystem::path& path, int threads, int reps, bool shapes) {
  auto model = llm_engine::Model::load(path);
  if (!model) {
    std::cerr << "llm_matmul_bench: " << model.error().message() << "\n";
    return 1;
  }
  const llm_engine::ModelData& m = (*model)->data();
  std::map<std::string, Kind> kinds;
  auto add = [&](const Weight& w) {
    if (!w || w.rows == 1) return;
    Kind& k = kinds[kind_name(m, w, shapes)];
    k.weights.push_back(&w);
    k.bytes += static_cast<double>(w.rows * w.row_bytes);
  };
  for (const llm_engine::Layer& L : m.layers) {
    for (const Weight* w : {&L.wq, &L.wk, &L.wv, &L.wo, &L.gate, &L.up, &L.down, &L.inp_gate, &L.proj}) add(*w);
  }
  add(m.per_layer_model_proj);
  add(m.output);

  llm_engine::ThreadPool pool(threads);
  llm_engine::ops::MatmulScratch scratch;
  int64_t widest = 0, tallest = 0;
  for (const auto& [name, k] : kinds) {
    for (const Weight* w : k.weights) {
      widest = std::max(widest, w->cols);
      tallest = std::max(tallest, w->rows);
    }
  }
  std::vector<float> x(static_cast<size_t>(widest)), y(static_cast<size_t>(tallest));
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7919) % 97) / 97.0f - 0.5f;

  double total_bytes = 0, total_s = 0;
  for (const auto& [name, k] : kinds) {
    double best = 1e30;
    for (int rep = 0; rep <= reps; ++rep) {
      const auto start = Clock::now();
      for (const Weight* w : k.weights) llm_engine::ops::matmul(pool, *w, x.data(), 1, y.data(), &scratch);
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      if (rep > 0) best = std::min(best, s);
    }
    total_bytes += k.bytes;
    total_s += best;
    std::cout << fmt::format("bench=llm_matmul model={} threads={} kind={} matrices={} mb={:.1f} ms={:.3f} gbs={:.1f}\n",
                             path.stem().string(), threads, name, k.weights.size(), k.bytes / 1e6, best * 1e3,
                             k.bytes / best / 1e9);
  }
  const double bound = read_gbs(pool);
  std::cout << fmt::format("bench=llm_matmul model={} threads={} kind=all mb={:.1f} ms={:.3f} gbs={:.1f} read_gbs={:.1f} "
                           "fraction={:.2f}\n",
                           path.stem().string(), threads, total_bytes / 1e6, total_s * 1e3, total_bytes / total_s / 1e9,
                           bound, total_bytes / total_s / 1e9 / bound)
            << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4, reps = 10;
  bool shapes = false;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--threads" || a == "--reps") && i + 1 < argc) {
      (a == "--threads" ? threads : reps) = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--shapes") {
      shapes = true;
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) {
    std::cerr << "usage: llm_matmul_bench [--threads N] [--reps N] [--shapes] NAME...\n";
    return 2;
  }
  const char* dir = std::getenv("LLM_BENCH_DIR");
  for (const std::string& name : names) {
    if (int rc = run(std::filesystem::path(dir ? dir : "/tmp/llm_bench") / (name + ".gguf"), threads, reps, shapes)) return rc;
  }
  return 0;
}
