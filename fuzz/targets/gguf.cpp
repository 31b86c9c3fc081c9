// The GGUF loader of the in-process language model: the file's header, metadata and tensor
// table, then the model's own checks (architecture, shapes, tokenizer, chat format). Loading
// only: nothing is generated.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "input.h"
#include "llm_engine/gguf.h"
#include "llm_engine/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = llm_engine::gguf::File::parse(std::vector<uint8_t>(data, data + size));
  if (!parsed) return 0;
  static const auto path =
      std::filesystem::temp_directory_path() / ("ostrelle-fuzz-" + std::to_string(::getpid()) + ".gguf");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)llm_engine::Model::load(path);
  return 0;
}
