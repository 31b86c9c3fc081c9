/*
 * Serialises metadata and tensors into a GGUF container, either in memory or on disk. Metadata is
 * encoded into one byte buffer the moment it is added, while a tensor is kept as a description
 * plus a callback that produces its bytes later. Both outputs start from the same header, whose
 * tensor offsets are computed before any data exists. They must therefore emit the tensors in list
 * order with exactly the padding the header assumed, or readers would find data at the wrong
 * place.
 */
#include "llm_engine/gguf_writer.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace llm_engine::gguf {
namespace {

// Shared by the header's offsets and by the padding in both outputs; all of them must use the same
// value.
constexpr uint64_t kAlignment = 32;
// Upper bound on the buffer that write() holds for tensor data, however large the tensor is.
constexpr uint64_t kChunkBytes = 16 << 20;

// Rounds up to a multiple of the alignment: 0 stays 0, 32 stays 32, 33 becomes 64.
uint64_t align_up(uint64_t v) { return (v + kAlignment - 1) / kAlignment * kAlignment; }

// Appends the value's raw bytes in host byte order. T fixes the width on disk, so callers name it
// wherever the argument's own type, such as size_t, might differ from the field.
template <typename T>
void put(std::vector<uint8_t>& out, T value) {
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

// A 64-bit length followed by the bytes, with no terminator, so embedded zero bytes survive.
void put_string(std::vector<uint8_t>& out, const std::string& s) {
  put<uint64_t>(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Closes the file on early exits. It drops the result of fclose, which is why write() closes the
// file itself on the success path.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Starts an entry and counts it. The caller must append exactly one value of the given type right
// after, because nothing separates entries and a reader finds the next key only by decoding this
// value.
void Writer::put_key(const std::string& key, ValueType type) {
  put_string(metadata_, key);
  put<uint32_t>(metadata_, static_cast<uint32_t>(type));
  ++metadata_count_;
}

void Writer::add_u32(const std::string& key, uint32_t v) { put_key(key, ValueType::kU32); put(metadata_, v); }
void Writer::add_i32(const std::string& key, int32_t v) { put_key(key, ValueType::kI32); put(metadata_, v); }
void Writer::add_f32(const std::string& key, float v) { put_key(key, ValueType::kF32); put(metadata_, v); }
void Writer::add_bool(const std::string& key, bool v) {
  put_key(key, ValueType::kBool);
  put<uint8_t>(metadata_, v ? 1 : 0);
}
void Writer::add_string(const std::string& key, const std::string& v) {
  put_key(key, ValueType::kString);
  put_string(metadata_, v);
}

// An array is its element type, a 64-bit count and then the bare elements, which carry no type
// tags of their own.
void Writer::add_strings(const std::string& key, const std::vector<std::string>& v) {
  put_key(key, ValueType::kArray);
  put<uint32_t>(metadata_, static_cast<uint32_t>(ValueType::kString));
  put<uint64_t>(metadata_, v.size());
  for (const auto& s : v) put_string(metadata_, s);
}

void Writer::add_f32s(const std::string& key, const std::vector<float>& v) {
  put_key(key, ValueType::kArray);
  put<uint32_t>(metadata_, static_cast<uint32_t>(ValueType::kF32));
  put<uint64_t>(metadata_, v.size());
  for (float f : v) put(metadata_, f);
}

void Writer::add_i32s(const std::string& key, const std::vector<int32_t>& v) {
  put_key(key, ValueType::kArray);
  put<uint32_t>(metadata_, static_cast<uint32_t>(ValueType::kI32));
  put<uint64_t>(metadata_, v.size());
  for (int32_t i : v) put(metadata_, i);
}

// Each flag takes a whole byte on disk, although std::vector<bool> may pack them in memory.
void Writer::add_bools(const std::string& key, const std::vector<bool>& v) {
  put_key(key, ValueType::kArray);
  put<uint32_t>(metadata_, static_cast<uint32_t>(ValueType::kBool));
  put<uint64_t>(metadata_, v.size());
  for (bool b : v) put<uint8_t>(metadata_, b ? 1 : 0);
}

namespace {

// Integer types read `integer` and floating types read `real`; the other argument is ignored.
// Casting to the unsigned type of the same width keeps the two's complement bits, so -1 as kI8 is
// written as 0xFF.
void put_number(std::vector<uint8_t>& out, ValueType type, int64_t integer, double real) {
  switch (type) {
    case ValueType::kU8: case ValueType::kI8: case ValueType::kBool: put<uint8_t>(out, static_cast<uint8_t>(integer)); break;
    case ValueType::kU16: case ValueType::kI16: put<uint16_t>(out, static_cast<uint16_t>(integer)); break;
    case ValueType::kU32: case ValueType::kI32: put<uint32_t>(out, static_cast<uint32_t>(integer)); break;
    case ValueType::kU64: case ValueType::kI64: put<uint64_t>(out, static_cast<uint64_t>(integer)); break;
    case ValueType::kF32: put<float>(out, static_cast<float>(real)); break;
    case ValueType::kF64: put<double>(out, real); break;
    case ValueType::kString: case ValueType::kArray: break;
  }
}

}  // namespace

// The type tag, not the contents, decides which field of the value is read; std::get throws if a
// string tag comes with another scalar.
void Writer::add_value(const std::string& key, const Value& v) {
  put_key(key, v.type);
  if (v.type == ValueType::kString) {
    put_string(metadata_, std::get<std::string>(v.scalar));
  } else if (v.type == ValueType::kArray) {
    put<uint32_t>(metadata_, static_cast<uint32_t>(v.element_type));
    if (v.element_type == ValueType::kString) {
      // The count comes from the same vector that is then written, so the two cannot disagree.
      put<uint64_t>(metadata_, v.strings.size());
      for (const auto& s : v.strings) put_string(metadata_, s);
    } else if (v.element_type == ValueType::kF32 || v.element_type == ValueType::kF64) {
      put<uint64_t>(metadata_, v.numbers.size());
      for (double d : v.numbers) put_number(metadata_, v.element_type, 0, d);
    } else {
      put<uint64_t>(metadata_, v.integers.size());
      for (int64_t i : v.integers) put_number(metadata_, v.element_type, i, 0);
    }
  } else {
    // A variant holds one alternative, so at most one of these tests assigns. A uint64_t above the
    // signed range passes through int64_t with its bits intact and is cast back when written.
    int64_t integer = 0;
    double real = 0;
    if (const auto* u = std::get_if<uint64_t>(&v.scalar)) integer = static_cast<int64_t>(*u);
    if (const auto* i = std::get_if<int64_t>(&v.scalar)) integer = *i;
    if (const auto* b = std::get_if<bool>(&v.scalar)) integer = *b ? 1 : 0;
    if (const auto* d = std::get_if<double>(&v.scalar)) real = *d;
    put_number(metadata_, v.type, integer, real);
  }
}

// The size is one row's bytes times the remaining dimensions: a 16-byte row with ne = {4, 3} gives
// 48. It must be computed before `ne` is moved away. An empty `ne` throws from at(0). The callback
// runs at output time, once per chunk and again for every output, so whatever it captures has to
// live that long.
void Writer::add_tensor(const std::string& name, TensorType type, std::vector<int64_t> ne, Fill fill) {
  uint64_t bytes = static_cast<uint64_t>(row_bytes(type, ne.at(0)));
  for (size_t d = 1; d < ne.size(); ++d) bytes *= static_cast<uint64_t>(ne[d]);
  tensors_.push_back(Tensor{name, type, std::move(ne), bytes, std::move(fill)});
}

void Writer::add_tensor(const std::string& name, TensorType type, std::vector<int64_t> ne,
                        std::vector<uint8_t> data) {
  // Copies of the callback share this one buffer instead of duplicating the tensor's data.
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(data));
  add_tensor(name, type, std::move(ne), [shared](uint64_t offset, std::span<uint8_t> chunk) {
    // Data shorter than the tensor is extended with zeros. With 10 bytes and an 8-byte chunk at
    // offset 8, `have` is 2, so two bytes are copied and six are cleared. Past the end n is 0, and
    // the test keeps an out-of-range pointer from being formed.
    const uint64_t have = offset < shared->size() ? shared->size() - offset : 0;
    const uint64_t n = std::min<uint64_t>(have, chunk.size());
    if (n) std::memcpy(chunk.data(), shared->data() + offset, n);
    std::memset(chunk.data() + n, 0, chunk.size() - n);
  });
}

std::vector<uint8_t> Writer::header() const {
  std::vector<uint8_t> out;
  put<uint32_t>(out, 0x46554747);
  put<uint32_t>(out, 3);
  put<uint64_t>(out, tensors_.size());
  put<uint64_t>(out, metadata_count_);
  out.insert(out.end(), metadata_.begin(), metadata_.end());
  // Offsets count from the start of the data section, not of the file, so the header's own length
  // does not matter. Tensors of 40 and 10 bytes get offsets 0 and 64, and the section ends at 96.
  uint64_t offset = 0;
  for (const Tensor& t : tensors_) {
    put_string(out, t.name);
    put<uint32_t>(out, static_cast<uint32_t>(t.ne.size()));
    for (int64_t e : t.ne) put<uint64_t>(out, static_cast<uint64_t>(e));
    put<uint32_t>(out, static_cast<uint32_t>(t.type));
    put<uint64_t>(out, offset);
    offset = align_up(offset + t.bytes);
  }
  // The data section has to begin on an aligned position too; together with the aligned offsets
  // this aligns every tensor within the file.
  out.resize(align_up(out.size()), 0);
  return out;
}

std::vector<uint8_t> Writer::to_bytes() const {
  std::vector<uint8_t> out = header();
  for (const Tensor& t : tensors_) {
    const size_t start = out.size();
    // Growing may move the buffer, so the span is taken only afterwards. The callback gets the
    // whole tensor in one call here but in chunks from write(), and must give the same bytes
    // either way.
    out.resize(start + t.bytes);
    t.fill(0, std::span<uint8_t>(out.data() + start, t.bytes));
    // The header's length is already a multiple of the alignment, so rounding the total size adds
    // the same padding as rounding the tensor's size.
    out.resize(align_up(out.size()), 0);
  }
  return out;
}

// Streams the file without building it in memory. An existing file is truncated on opening, and a
// failure midway leaves the partial file in place.
Status Writer::write(const std::filesystem::path& path) const {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) return fail(ErrorKind::kIo, fmt::format("creating {}", path.string()));
  const std::vector<uint8_t> head = header();
  bool ok = std::fwrite(head.data(), 1, head.size(), file.get()) == head.size();
  std::vector<uint8_t> chunk;
  const uint8_t zeros[kAlignment] = {};
  for (const Tensor& t : tensors_) {
    // A 40 MiB tensor goes out as 16, 16 and 8 MiB. After a failed write `ok` stops this loop and
    // every later one, so no more callbacks run.
    for (uint64_t offset = 0; ok && offset < t.bytes; offset += kChunkBytes) {
      const uint64_t n = std::min(kChunkBytes, t.bytes - offset);
      chunk.resize(n);
      t.fill(offset, chunk);
      ok = std::fwrite(chunk.data(), 1, n, file.get()) == n;
    }
    const uint64_t pad = align_up(t.bytes) - t.bytes;
    ok = ok && std::fwrite(zeros, 1, pad, file.get()) == pad;
  }
  // fclose flushes buffered bytes and can be the first call to report a full disk, so its result
  // counts. release() keeps the deleter from closing the file twice; if `ok` is already false, the
  // deleter closes it.
  if (!ok || std::fclose(file.release()) != 0) {
    return fail(ErrorKind::kIo, fmt::format("writing {}", path.string()));
  }
  return {};
}

}  // namespace llm_engine::gguf
