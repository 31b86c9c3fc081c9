/*
 * Checks the GGUF reader from both sides: fixture models must read back with the right keys and
 * tensors, and damaged files must be refused with an exact message. Most damage starts from one
 * small valid file that small_writer builds in memory; poke overwrites bytes at known offsets and
 * File::parse reads the result. Arrays that would grow in memory are built byte by byte in
 * u8_array_file. A seeded fuzzing run then covers damage nobody listed, asking only for a refusal
 * with a message or for tensors within the file's size.
 */
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "llm_engine/gguf.h"
#include "llm_engine/gguf_writer.h"
#include "test_support.h"

namespace llm_engine::gguf {
namespace {

TEST(GgufFile, ReadsEveryFixtureModel) {
  for (const char* name : testing::kModels) {
    SCOPED_TRACE(name);
    auto file = File::open(testing::model_path(name));
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->version(), 3u);
    const std::string arch = std::string(name).find("gemma4") != std::string::npos ? "gemma4" : "llama";
    EXPECT_EQ(file->get_string("general.architecture").value(), arch);
    EXPECT_EQ(file->get_uint("general.quantization_version").value(), 2u);
    const TensorInfo* embd = file->tensor("token_embd.weight");
    ASSERT_NE(embd, nullptr);
    EXPECT_EQ(embd->ne[0], 64);
    auto tokens = file->get_array("tokenizer.ggml.tokens", ValueType::kString);
    ASSERT_TRUE(tokens);
    // The embedding has one row per token, so its second extent must equal the length of the token
    // list.
    EXPECT_EQ(embd->ne[1], static_cast<int64_t>((*tokens)->strings.size()));
    for (const TensorInfo& t : file->tensors()) {
      // data minus offset is where the tensor data section starts, since offsets count from there.
      // Any tensor gives the same start; the embedding serves as the anchor for all of them.
      EXPECT_GE(t.data, embd->data - embd->offset);
      EXPECT_LE(t.data + t.bytes, embd->data - embd->offset + file->size_bytes());
    }
  }
}

TEST(GgufFile, ReadsIntegersByDeclaredType) {
  // The gemma4 files carry the MLP width as an int32 array, the llama ones as one uint32.
  auto gemma = File::open(testing::model_path("tiny-gemma4-q4_0"));
  ASSERT_TRUE(gemma);
  // The second argument is the number of values wanted: an array is returned as stored, while the
  // llama file's single 192 is repeated to fill three.
  EXPECT_EQ(gemma->get_int_list("gemma4.feed_forward_length", 8).value(),
            (std::vector<int64_t>{128, 128, 128, 128, 256, 256, 256, 256}));
  auto llama = File::open(testing::model_path("tiny-llama-spm-f16"));
  ASSERT_TRUE(llama);
  EXPECT_EQ(llama->get_int_list("llama.feed_forward_length", 3).value(), (std::vector<int64_t>{192, 192, 192}));
  // A key of the wrong type and an absent key are different errors, so a caller can tell a
  // malformed model from an incomplete one.
  EXPECT_EQ(llama->get_string("llama.block_count").error().message(), "key 'llama.block_count' is not a string");
  EXPECT_EQ(llama->get_uint("llama.nothing").error().message(), "missing required key 'llama.nothing'");
}

// A small valid file: a few keys of several types and two tensors.
Writer small_writer() {
  // Tensor bytes must match type and shape: 8 floats take 32 bytes, and a Q8_0 block packs 32
  // values in 34 bytes, so two rows take 68. The first tensor fills exactly one 32-byte alignment
  // unit, which puts proj.weight at data offset 32.
  Writer w;
  w.add_string("general.architecture", "llama");
  w.add_u32("llama.block_count", 1);
  w.add_f32("llama.rope.freq_base", 10000.0f);
  w.add_strings("tokenizer.ggml.tokens", {"a", "b", "c"});
  w.add_bools("flags", {true, false});
  w.add_tensor("norm.weight", TensorType::kF32, {8}, std::vector<uint8_t>(32, 0));
  w.add_tensor("proj.weight", TensorType::kQ8_0, {32, 2}, std::vector<uint8_t>(68, 1));
  return w;
}

// Writes a value in the host's byte order, at any alignment thanks to memcpy. The type T sets how
// many bytes change, so callers name it to match the field's width, and they must keep at +
// sizeof(T) within the buffer.
template <typename T>
void poke(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Returns where the first occurrence starts. Callers add the text's length to reach the fields
// stored behind it.
size_t find_text(const std::vector<uint8_t>& bytes, const std::string& text) {
  auto it = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  EXPECT_NE(it, bytes.end()) << text;
  return static_cast<size_t>(it - bytes.begin());
}

TEST(GgufFile, RefusesEachKindOfBadFile) {
  const std::vector<uint8_t> good = small_writer().to_bytes();
  // The undamaged file must parse, or the refusals below would prove nothing about the damage.
  ASSERT_TRUE(File::parse(good)) << File::parse(good).error().message();
  // Offsets within the tensor record of "proj.weight": after the name come n_dims, two extents,
  // the type and the offset.
  const size_t proj = find_text(good, "proj.weight") + std::string("proj.weight").size();
  // Past the 21 characters of the key come the value type and the element type, four bytes each,
  // and then the 64-bit element count.
  const size_t tokens_count = find_text(good, "tokenizer.ggml.tokens") + 21 + 4 + 4;

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string message;
  };
  // Fixed offsets follow the header: version at 4, tensor count at 8, metadata count at 16, first
  // key's length at 24, and its value type after that length and 20 characters, at 52. From proj,
  // n_dims is at 0, the extents at 4 and 12, the type at 20 and the data offset at 24. Each damage
  // must pass the checks made before the one it aims at: offset 4096 is a multiple of 32, so it
  // reaches the end-of-file check, where 33 stops at alignment. Cutting 40 bytes removes the 28 of
  // padding and 12 of data.
  const Case cases[] = {
      {"bad magic", [](auto& b) { b[0] = 'X'; }, "not a GGUF file (bad magic)"},
      {"empty", [](auto& b) { b.clear(); }, "not a GGUF file (bad magic)"},
      {"version", [](auto& b) { poke<uint32_t>(b, 4, 7); }, "unsupported GGUF version 7"},
      {"header cut", [](auto& b) { b.resize(12); },
       "reading the header: file truncated at byte 8 (8 more bytes needed, 4 left)"},
      {"absurd tensor count", [](auto& b) { poke<uint64_t>(b, 8, uint64_t{1} << 60); },
       "tensor count 1152921504606846976 is more than the file can hold"},
      {"absurd metadata count", [](auto& b) { poke<uint64_t>(b, 16, ~uint64_t{0}); },
       "metadata count 18446744073709551615 is more than the file can hold"},
      {"absurd array count", [&](auto& b) { poke<uint64_t>(b, tokens_count, uint64_t{1} << 40); },
       "reading metadata key 'tokenizer.ggml.tokens': array of 1099511627776 elements is larger than "
       "the rest of the file (" + std::to_string(good.size() - tokens_count - 8) + " bytes)"},
      {"absurd string length", [](auto& b) { poke<uint64_t>(b, 24, uint64_t{1} << 62); },
       "reading metadata entry 0: string length 4611686018427387904 at byte 24 runs past the end of "
       "the file"},
      {"unknown value type", [](auto& b) { poke<uint32_t>(b, 24 + 8 + 20, 99); },
       "metadata key 'general.architecture' has unknown value type 99"},
      {"unknown tensor type", [&](auto& b) { poke<uint32_t>(b, proj + 4 + 16, 99); },
       "tensor 'proj.weight' has unknown tensor type 99"},
      {"too many dimensions", [&](auto& b) { poke<uint32_t>(b, proj, 9); },
       "tensor 'proj.weight' has 9 dimensions (1 to 4 allowed)"},
      {"zero extent", [&](auto& b) { poke<uint64_t>(b, proj + 4, 0); },
       "tensor 'proj.weight' has extent 0 in dimension 0"},
      {"row not whole blocks", [&](auto& b) { poke<uint64_t>(b, proj + 4, 33); },
       "tensor 'proj.weight' has rows of 33 values, not a multiple of the Q8_0 block size 32"},
      {"huge extent", [&](auto& b) { poke<uint64_t>(b, proj + 12, uint64_t{1} << 62); },
       "tensor 'proj.weight' is larger than the file"},
      {"misaligned offset", [&](auto& b) { poke<uint64_t>(b, proj + 4 + 16 + 4, 33); },
       "tensor 'proj.weight' data offset 33 is not aligned to 32"},
      {"data past the end", [&](auto& b) { poke<uint64_t>(b, proj + 4 + 16 + 4, 4096); },
       "tensor 'proj.weight' data (68 bytes at offset 4096) runs past the end of the file"},
      {"data cut short", [&](auto& b) { b.resize(b.size() - 40); },
       "tensor 'proj.weight' data (68 bytes at offset 32) runs past the end of the file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case keeps one damage from showing up in the next.
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    auto file = File::parse(bytes);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), c.message);
  }
}

// A header with one metadata key "a" holding an array of `count` u8 elements, then `count`
// bytes: the array fits the file, but each element is held in eight bytes once read.
std::vector<uint8_t> u8_array_file(uint64_t count, size_t present) {
  // count is what the header claims and present is how many element bytes really follow, so the
  // two can be made to disagree.
  std::vector<uint8_t> bytes = {'G', 'G', 'U', 'F'};
  // The argument's type decides how many bytes are written, so each call below spells out the
  // field's width.
  auto put = [&](auto value) {
    const auto* raw = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(value));
  };
  put(uint32_t{3});
  put(uint64_t{0});  // tensors
  put(uint64_t{1});  // metadata entries
  // The length of the key, one character.
  put(uint64_t{1});
  bytes.push_back('a');
  put(uint32_t{9});  // array
  put(uint32_t{0});  // of u8
  put(count);
  bytes.resize(bytes.size() + present, 0);
  return bytes;
}

TEST(GgufFile, RefusesAnArrayWiderInMemoryThanTheFile) {
  // 4096 elements at eight bytes each need 32768 bytes in memory, against 4096 left in the file.
  // 512 elements need exactly 4096, so the limit itself is still accepted.
  auto file = File::parse(u8_array_file(4096, 4096));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "reading metadata key 'a': array of 4096 elements is larger in memory than the rest "
            "of the file (4096 bytes)");
  // One that fits in memory too is read.
  EXPECT_TRUE(File::parse(u8_array_file(512, 4096)));

  // The same from a 100 MB file on disk, sparse, so nothing but the header is ever read.
  const auto path = std::filesystem::temp_directory_path() /
                    ("ostrelle-crafted-" + std::to_string(::getpid()) + ".gguf");
  {
    // No element bytes are written here; resizing the file afterwards supplies the 104857600 that
    // the header claims. The inner scope closes the stream first, so the header is on disk before
    // the size is read.
    const auto header = u8_array_file(100u << 20, 0);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  }
  std::filesystem::resize_file(path, std::filesystem::file_size(path) + (100u << 20));
  auto crafted = File::open(path);
  // Removed before the assertions, so a failing one does not leave the file behind.
  std::filesystem::remove(path);
  ASSERT_FALSE(crafted);
  EXPECT_NE(crafted.error().message().find("larger in memory than the rest of the file"),
            std::string::npos)
      << crafted.error().message();
}

TEST(GgufFile, RefusesDuplicatesAndBadAlignment) {
  // The writer does not reject repeated names, which is what lets these files be built; refusing
  // them is the reader's job.
  Writer dup_key = small_writer();
  dup_key.add_u32("llama.block_count", 2);
  EXPECT_EQ(File::parse(dup_key.to_bytes()).error().message(), "duplicate metadata key 'llama.block_count'");
  Writer dup_tensor = small_writer();
  dup_tensor.add_tensor("norm.weight", TensorType::kF32, {8}, std::vector<uint8_t>(32, 0));
  EXPECT_EQ(File::parse(dup_tensor.to_bytes()).error().message(), "duplicate tensor 'norm.weight'");
  Writer align = small_writer();
  // 24 is a multiple of 8 but not a power of two, so a check for divisibility alone would let it
  // through.
  align.add_u32("general.alignment", 24);
  EXPECT_EQ(File::parse(align.to_bytes()).error().message(), "alignment 24 is not a power of two up to 1048576");
}

TEST(GgufFile, MissingFileNamesThePath) {
  auto file = File::open("/nonexistent/model.gguf");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(file.error().message(), "opening /nonexistent/model.gguf: No such file or directory");
}

// A bounded, deterministic fuzzing run: every prefix of a small file, then random byte, word and
// length mutations. The reader must either refuse the file or return tensors inside it; under
// the sanitizer build any out-of-bounds read fails the run.
TEST(GgufFile, SurvivesMutatedFiles) {
  const std::vector<uint8_t> good = small_writer().to_bytes();
  const size_t last_tensor_padding = 96 - 68;  // the file may end right after the data itself
  // The data of 68 bytes is padded to 96, so the shortest complete file is 28 bytes below the full
  // size. Every shorter prefix, from the empty one up, must be refused.
  for (size_t n = 0; n < good.size() - last_tensor_padding; ++n) {
    auto file = File::parse(std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(n)));
    ASSERT_FALSE(file) << "prefix of " << n << " bytes accepted";
  }
  // The fixed seed makes a failing iteration repeat on the next run.
  std::mt19937_64 rng(20261215);
  int accepted = 0;
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::vector<uint8_t> bytes = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The buffer never becomes empty, as truncation keeps at least one byte, so the modulo
      // always has a divisor.
      const size_t at = rng() % bytes.size();
      switch (rng() % 4) {
        case 0: bytes[at] = static_cast<uint8_t>(rng()); break;
        case 1: bytes[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 2: {
          // Half of these values lie within 15 of the 64-bit maximum, where adding a size to a
          // length or offset wraps around; the rest are single powers of two, from small counts to
          // enormous ones.
          const uint64_t big = rng() % 2 ? ~uint64_t{0} - rng() % 16 : uint64_t{1} << (rng() % 64);
          // All eight bytes must fit, so a position in the last seven leaves the buffer as it was.
          if (at + 8 <= bytes.size()) poke(bytes, at, big);
          break;
        }
        // Later edits of the same iteration work on the shortened buffer.
        default: bytes.resize(at + 1); break;
      }
    }
    auto file = File::parse(bytes);
    if (!file) {
      EXPECT_FALSE(file.error().message().empty());
      continue;
    }
    // Counted so that a reader refusing everything cannot pass.
    ++accepted;
    for (const TensorInfo& t : file->tensors()) {
      const auto* begin = t.data;
      ASSERT_LE(t.offset + t.bytes, file->size_bytes());
      ASSERT_NE(begin, nullptr);
    }
  }
  EXPECT_GT(accepted, 0);  // some mutations only touch data bytes
}

}  // namespace
}  // namespace llm_engine::gguf
