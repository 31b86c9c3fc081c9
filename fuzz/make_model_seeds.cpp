// Writes the model targets' seeds from the project's own generators: the start of a small
// random speech model (its header, filterbank, vocabulary and first tensors), and a GGUF file
// with a fixture model's metadata and its smallest tensors. Run by hand when the formats change:
//   build/fuzz/fuzz-make-model-seeds testdata/gguf/models/tiny-gemma4-q4_0.gguf fuzz/corpus
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "llm_engine/gguf.h"
#include "llm_engine/gguf_writer.h"
#include "whisper_engine/random_model.h"

namespace {

void write(const std::filesystem::path& path, const std::vector<uint8_t>& bytes, size_t limit) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(std::min(limit, bytes.size())));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s GGUF_FIXTURE CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path corpus = argv[2];
  whisper_engine::RandomModelOptions options;
  options.hparams = {51864, 1500, 32, 1, 1, 16, 32, 1, 1, 80, 1};
  options.weight_type = whisper_engine::TensorType::kQ4_0;
  write(corpus / "speech_model" / "small-q4_0-head",
        whisper_engine::serialize_model(whisper_engine::make_random_model(options)), 200 << 10);

  auto fixture = llm_engine::gguf::File::open(argv[1]);
  if (!fixture) {
    std::fprintf(stderr, "%s\n", fixture.error().message().c_str());
    return 1;
  }
  llm_engine::gguf::Writer w;
  for (const auto& [key, value] : fixture->metadata()) w.add_value(key, value);
  for (const auto& t : fixture->tensors()) {
    if (t.bytes > 1024) continue;
    std::vector<int64_t> ne(t.ne.begin(), t.ne.begin() + t.n_dims);
    w.add_tensor(t.name, t.type, ne, std::vector<uint8_t>(t.data, t.data + t.bytes));
  }
  write(corpus / "gguf" / "metadata-and-small-tensors.gguf", w.to_bytes(), SIZE_MAX);
  return 0;
}
