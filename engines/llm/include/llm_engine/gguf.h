#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm_engine/error.h"
#include "llm_engine/tensor_type.h"

namespace llm_engine::gguf {

// Metadata value types, numbered as in the file.
enum class ValueType : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// One metadata value. Integers of every width are held as int64/uint64 with their declared type
// kept, so readers can accept any integer type for a key.
struct Value {
  ValueType type = ValueType::kU8;
  ValueType element_type = ValueType::kU8;  // for arrays
  std::variant<uint64_t, int64_t, double, bool, std::string> scalar;
  // Array elements: numbers and bools in `numbers` (as double for floats, integers exactly in
  // `integers`), strings in `strings`.
  std::vector<int64_t> integers;
  std::vector<double> numbers;
  std::vector<std::string> strings;
};

struct TensorInfo {
  std::string name;
  TensorType type = TensorType::kF32;
  int n_dims = 0;
  std::array<int64_t, 4> ne{1, 1, 1, 1};  // innermost first: ne[0] is a row's length
  uint64_t offset = 0;                    // from the start of the data section
  uint64_t bytes = 0;
  const uint8_t* data = nullptr;          // inside the mapping, valid while the file lives

  int64_t rows() const { return ne[1] * ne[2] * ne[3]; }
  int64_t elements() const { return ne[0] * rows(); }
};

// A parsed GGUF file whose tensor data stays in the read-only memory mapping (or the buffer it was
// parsed from). Every count and size is checked against the bytes actually present before
// anything is allocated, so a damaged or hostile file is refused with an error, never read past
// its end. Move-only; tensor data pointers stay valid while the object lives.
class File {
 public:
  static Result<File> open(const std::filesystem::path& path);
  static Result<File> parse(std::vector<uint8_t> bytes);

  uint32_t version() const { return version_; }
  uint64_t alignment() const { return alignment_; }
  uint64_t size_bytes() const { return size_; }

  const Value* find(std::string_view key) const;
  const std::map<std::string, Value, std::less<>>& metadata() const { return metadata_; }
  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  const TensorInfo* tensor(std::string_view name) const;

  // Typed look-ups; a missing key or a value of the wrong kind is an error naming the key.
  Result<uint64_t> get_uint(std::string_view key) const;
  Result<double> get_float(std::string_view key) const;
  Result<bool> get_bool(std::string_view key) const;
  Result<std::string> get_string(std::string_view key) const;
  Result<const Value*> get_array(std::string_view key, ValueType element_type) const;
  // Integers as a list: an integer array, or one integer repeated `count` times.
  Result<std::vector<int64_t>> get_int_list(std::string_view key, size_t count) const;

  // The `bytes` at `p` (inside this file's data) made writable, for rearranging weights in place:
  // the mapping is private, so the written pages replace the file's in this process's memory and
  // the file itself never changes. Null when the pages cannot be made writable.
  uint8_t* writable(const uint8_t* p, uint64_t bytes);

 private:
  struct Storage;
  File(std::shared_ptr<const Storage> storage, const uint8_t* base, uint64_t size);
  Status parse_all();

  std::shared_ptr<const Storage> storage_;
  const uint8_t* base_ = nullptr;
  uint64_t size_ = 0;
  uint32_t version_ = 0;
  uint64_t alignment_ = 32;
  std::map<std::string, Value, std::less<>> metadata_;
  std::vector<TensorInfo> tensors_;
  std::map<std::string, size_t, std::less<>> tensor_index_;
};

bool is_integer(ValueType type);
std::string_view value_type_name(ValueType type);

}  // namespace llm_engine::gguf
