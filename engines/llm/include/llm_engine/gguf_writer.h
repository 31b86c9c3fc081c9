#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "llm_engine/error.h"
#include "llm_engine/gguf.h"
#include "llm_engine/tensor_type.h"

namespace llm_engine::gguf {

// Builds a GGUF file (version 3): metadata in the order added, tensors laid out at the alignment.
// Tensor data comes from a fill callback called chunk by chunk, so multi-gigabyte files can be
// written without holding them in memory. Used by tests and the benchmark's model generator.
class Writer {
 public:
  // Fills `chunk`, which starts `offset` bytes into the tensor's data.
  using Fill = std::function<void(uint64_t offset, std::span<uint8_t> chunk)>;

  void add_u32(const std::string& key, uint32_t v);
  void add_i32(const std::string& key, int32_t v);
  void add_f32(const std::string& key, float v);
  void add_bool(const std::string& key, bool v);
  void add_string(const std::string& key, const std::string& v);
  void add_strings(const std::string& key, const std::vector<std::string>& v);
  void add_f32s(const std::string& key, const std::vector<float>& v);
  void add_i32s(const std::string& key, const std::vector<int32_t>& v);
  void add_bools(const std::string& key, const std::vector<bool>& v);
  // Copies a value read from another file, keeping its declared type.
  void add_value(const std::string& key, const Value& v);

  // `ne` innermost first; `ne[0]` a multiple of the type's block size.
  void add_tensor(const std::string& name, TensorType type, std::vector<int64_t> ne, Fill fill);
  void add_tensor(const std::string& name, TensorType type, std::vector<int64_t> ne,
                  std::vector<uint8_t> data);

  std::vector<uint8_t> to_bytes() const;
  Status write(const std::filesystem::path& path) const;

 private:
  struct Tensor {
    std::string name;
    TensorType type;
    std::vector<int64_t> ne;
    uint64_t bytes = 0;
    Fill fill;
  };
  void put_key(const std::string& key, ValueType type);
  std::vector<uint8_t> header() const;

  std::vector<uint8_t> metadata_;
  uint64_t metadata_count_ = 0;
  std::vector<Tensor> tensors_;
};

}  // namespace llm_engine::gguf
