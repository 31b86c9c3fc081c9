/*
 * Loads a GGUF model file, from disk or from bytes in memory, into a metadata map and a list of
 * tensor records whose data pointers lead straight into the file image. Both entry points put the
 * image in shared storage and then run one parsing pass, which goes through header, metadata,
 * tensor records and data bounds in that order. Counts and lengths are compared with the bytes
 * left before they drive an allocation. Failures come back as errors with the key, tensor or path
 * added on the way up. The typed getters then check a key's stored type before handing out its
 * value.
 */
#include "llm_engine/gguf.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace llm_engine::gguf {

// Owns the file image in one of two forms: a mapping, with map set, or a byte vector, with map
// null. Copying is disabled because two owners would unmap the same range twice.
struct File::Storage {
  void* map = nullptr;
  size_t map_bytes = 0;
  std::vector<uint8_t> buffer;

  Storage() = default;
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    if (map) munmap(map, map_bytes);
  }
};

namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" read as little-endian
// 1 MiB; a larger general.alignment is refused.
constexpr uint64_t kMaxAlignment = 1 << 20;

std::string errno_text(int errnum) {
  char buffer[256];
  // This is the GNU form of strerror_r, which returns the text and may leave the buffer unused, so
  // the return value is what must be read.
  return strerror_r(errnum, buffer, sizeof buffer);
}

// Reads little-endian values from the file image, refusing to step past its end.
class Cursor {
 public:
  // Borrows the image without owning it. The base may be null when the size is 0, since each read
  // then fails before touching it.
  Cursor(const uint8_t* base, uint64_t size) : base_(base), size_(size) {}

  uint64_t position() const { return pos_; }
  // Cannot wrap, because pos_ moves only after a check against this same value and so stays at or
  // below size_.
  uint64_t remaining() const { return size_ - pos_; }

  // Compares n with what is left instead of adding it to pos_, since a huge n could wrap the sum.
  Status need(uint64_t n) const {
    if (n > remaining()) {
      return fail(ErrorKind::kInvalid,
                  fmt::format("file truncated at byte {} ({} more bytes needed, {} left)", pos_, n,
                              remaining()));
    }
    return {};
  }

  template <typename T>
  Result<T> read() {
    if (auto ok = need(sizeof(T)); !ok) return std::unexpected(ok.error());
    T value{};
    // Values sit at whatever offset the preceding strings leave, so they are copied out bytewise
    // instead of being read through a possibly misaligned pointer.
    std::memcpy(&value, base_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }

  // A string is an 8-byte length followed by that many bytes, with no terminator. The length is
  // checked before the string is allocated, and the error reports where the length field began,
  // hence pos_ - 8.
  Result<std::string> read_string() {
    auto length = read<uint64_t>();
    if (!length) return std::unexpected(length.error());
    if (*length > remaining()) {
      return fail(ErrorKind::kInvalid, fmt::format("string length {} at byte {} runs past the end "
                                                   "of the file",
                                                   *length, pos_ - 8));
    }
    std::string out(reinterpret_cast<const char*>(base_ + pos_), *length);
    pos_ += *length;
    return out;
  }

 private:
  const uint8_t* base_;
  uint64_t size_;
  uint64_t pos_ = 0;
};

// The fewest bytes one element of the type can take, for bounding counts before allocating.
uint64_t min_bytes(ValueType type) {
  switch (type) {
    case ValueType::kU8: case ValueType::kI8: case ValueType::kBool: return 1;
    case ValueType::kU16: case ValueType::kI16: return 2;
    case ValueType::kU32: case ValueType::kI32: case ValueType::kF32: return 4;
    // A string counts as 8 because an empty one is still a length field.
    case ValueType::kU64: case ValueType::kI64: case ValueType::kF64: case ValueType::kString: return 8;
    // A 4-byte element type plus an 8-byte count.
    case ValueType::kArray: return 12;
  }
  return 1;
}

// Numbers and bools are held as 8-byte integers or doubles once read. Their count is held to half
// that width against the bytes left, so a file of narrow elements cannot ask for more than twice
// its own size in memory, while 4- and 8-byte arrays (token types, scores) at the end of a
// vocabulary-only file still load. Strings are not bounded here: each already takes an 8-byte
// length in the file, which keeps its object within a small multiple.
constexpr uint64_t kNumberBoundBytes = sizeof(int64_t) / 2;

// Relies on kF64 having the highest number and on no gaps below it. Check this before casting a
// raw number to ValueType.
bool known_type(uint32_t raw) { return raw <= static_cast<uint32_t>(ValueType::kF64); }

template <typename T>
Result<int64_t> read_signed(Cursor& in) {
  auto v = in.read<T>();
  if (!v) return std::unexpected(v.error());
  return static_cast<int64_t>(*v);
}

// Reads one number or bool; integers come back exactly, floats as double.
Status read_number(Cursor& in, ValueType type, int64_t& integer, uint64_t& unsigned_value,
                   double& real) {
  // Stores a successful read by its C++ type: floats set only real, while integers set both
  // integer and unsigned_value so the caller can pick either view.
  auto take = [&](auto r) -> Status {
    if (!r) return std::unexpected(r.error());
    using V = std::decay_t<decltype(*r)>;
    if constexpr (std::is_floating_point_v<V>) {
      real = *r;
    } else if constexpr (std::is_unsigned_v<V>) {
      unsigned_value = *r;
      // Values above the int64 maximum wrap to negative here, so 2^64 - 1 becomes -1;
      // unsigned_value keeps the exact number.
      integer = static_cast<int64_t>(*r);
    } else {
      integer = *r;
      unsigned_value = static_cast<uint64_t>(*r);
    }
    return {};
  };
  switch (type) {
    case ValueType::kU8: case ValueType::kBool: return take(in.read<uint8_t>());
    case ValueType::kI8: return take(in.read<int8_t>());
    case ValueType::kU16: return take(in.read<uint16_t>());
    case ValueType::kI16: return take(in.read<int16_t>());
    case ValueType::kU32: return take(in.read<uint32_t>());
    case ValueType::kI32: return take(in.read<int32_t>());
    case ValueType::kF32: return take(in.read<float>());
    case ValueType::kU64: return take(in.read<uint64_t>());
    case ValueType::kI64: return take(in.read<int64_t>());
    case ValueType::kF64: return take(in.read<double>());
    default: return fail(ErrorKind::kInternal, "not a number type");
  }
}

bool is_float(ValueType type) { return type == ValueType::kF32 || type == ValueType::kF64; }

// Expects the cursor just past the type number. Scalars go into value.scalar, and arrays fill
// strings, numbers or integers depending on the element type.
Result<Value> read_value(Cursor& in, ValueType type) {
  Value value;
  value.type = type;
  if (type == ValueType::kString) {
    auto s = in.read_string();
    if (!s) return std::unexpected(s.error());
    value.scalar = std::move(*s);
    return value;
  }
  if (type != ValueType::kArray) {
    int64_t integer = 0;
    uint64_t unsigned_value = 0;
    double real = 0;
    if (auto ok = read_number(in, type, integer, unsigned_value, real); !ok) return std::unexpected(ok.error());
    if (type == ValueType::kBool) {
      // The byte is read as a plain uint8, so anything other than 0 or 1 is turned away before it
      // becomes a bool.
      if (unsigned_value > 1) return fail(ErrorKind::kInvalid, fmt::format("bool value {}", unsigned_value));
      value.scalar = unsigned_value == 1;
    } else if (is_float(type)) {
      value.scalar = real;
    } else if (type == ValueType::kU8 || type == ValueType::kU16 || type == ValueType::kU32 ||
               type == ValueType::kU64) {
      // Unsigned types keep the uint64_t alternative and signed ones int64_t. The getters look at
      // which alternative is held, so this split must stay.
      value.scalar = unsigned_value;
    } else {
      value.scalar = integer;
    }
    return value;
  }
  auto raw_element = in.read<uint32_t>();
  if (!raw_element) return std::unexpected(raw_element.error());
  if (!known_type(*raw_element)) {
    return fail(ErrorKind::kInvalid, fmt::format("unknown array element type {}", *raw_element));
  }
  const auto element = static_cast<ValueType>(*raw_element);
  // Refusing nested arrays also means this function never has to call itself, so a file cannot
  // drive the stack deeper.
  if (element == ValueType::kArray) return fail(ErrorKind::kInvalid, "nested arrays are not supported");
  value.element_type = element;
  auto count = in.read<uint64_t>();
  if (!count) return std::unexpected(count.error());
  // Dividing avoids the overflow that count times size could cause. With 1000 bytes left, at most
  // 250 uint32 or 125 string elements pass.
  if (*count > in.remaining() / min_bytes(element)) {
    return fail(ErrorKind::kInvalid, fmt::format("array of {} elements is larger than the rest of "
                                                 "the file ({} bytes)",
                                                 *count, in.remaining()));
  }
  // Matters for 1- and 2-byte elements: with 1000 bytes left, 250 uint8 values pass and take 2000
  // bytes once widened.
  if (element != ValueType::kString && *count > in.remaining() / kNumberBoundBytes) {
    return fail(ErrorKind::kInvalid, fmt::format("array of {} elements is larger in memory than "
                                                 "the rest of the file ({} bytes)",
                                                 *count, in.remaining()));
  }
  if (element == ValueType::kString) {
    value.strings.reserve(*count);
    for (uint64_t i = 0; i < *count; ++i) {
      auto s = in.read_string();
      if (!s) return wrap(std::move(s), fmt::format("reading element {}", i));
      value.strings.push_back(std::move(*s));
    }
    return value;
  }
  // Bools and integers of each width share the integers vector, while both float widths share
  // numbers.
  if (is_float(element)) {
    value.numbers.reserve(*count);
  } else {
    value.integers.reserve(*count);
  }
  for (uint64_t i = 0; i < *count; ++i) {
    int64_t integer = 0;
    uint64_t unsigned_value = 0;
    double real = 0;
    if (auto ok = read_number(in, element, integer, unsigned_value, real); !ok) {
      // The index is added to the error here; the caller adds the key.
      return std::unexpected(std::move(ok.error()).context(fmt::format("reading element {}", i)));
    }
    if (is_float(element)) {
      value.numbers.push_back(real);
    } else {
      value.integers.push_back(integer);
    }
  }
  return value;
}

std::unexpected<Error> key_error(std::string_view key, std::string_view what) {
  return std::unexpected(Error(ErrorKind::kInvalid, fmt::format("key '{}' {}", key, what)));
}

}  // namespace

// Bool is left out on purpose of the switch, so get_uint refuses a bool key.
bool is_integer(ValueType type) {
  switch (type) {
    case ValueType::kU8: case ValueType::kI8: case ValueType::kU16: case ValueType::kI16:
    case ValueType::kU32: case ValueType::kI32: case ValueType::kU64: case ValueType::kI64:
      return true;
    default:
      return false;
  }
}

std::string_view value_type_name(ValueType type) {
  // Indexed by the enum's numeric value, so the order must follow ValueType. Numbers past the end
  // give "unknown".
  static constexpr std::string_view kNames[] = {"uint8", "int8",   "uint16", "int16", "uint32",
                                                "int32", "float32", "bool",   "string", "array",
                                                "uint64", "int64",  "float64"};
  const auto i = static_cast<uint32_t>(type);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

File::File(std::shared_ptr<const Storage> storage, const uint8_t* base, uint64_t size)
    : storage_(std::move(storage)), base_(base), size_(size) {}

// Maps the file read-only and parses it in place. A missing file is reported as kNotFound and
// other open failures as kIo.
Result<File> File::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls such as building the message may change errno.
    const int err = errno;
    return fail(err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
                fmt::format("opening {}: {}", path.string(), errno_text(err)));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    return fail(ErrorKind::kIo, fmt::format("{} is not a readable regular file{}", path.string(),
                                            S_ISREG(st.st_mode) ? ": " + errno_text(err) : ""));
  }
  auto storage = std::make_shared<Storage>();
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint8_t* base = nullptr;
  // mmap rejects a length of zero, so an empty file skips it and then fails in parse_all at the
  // magic number.
  if (size > 0) {
    // Private read-only mapping: the weights are paged in on use and never copied.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Taken before close, which may overwrite it. The mapping outlives the descriptor, so closing
    // right after mmap is fine on both outcomes.
    const int err = errno;
    ::close(fd);
    if (map == MAP_FAILED) {
      return fail(ErrorKind::kIo, fmt::format("mapping {}: {}", path.string(), errno_text(err)));
    }
    // Set only after the mapping succeeded, so the destructor never sees MAP_FAILED.
    storage->map = map;
    storage->map_bytes = size;
    base = static_cast<const uint8_t*>(map);
  } else {
    ::close(fd);
  }
  // Storage moves into the File before parsing, so a parse error releases the mapping when file
  // goes out of scope.
  File file(std::move(storage), base, size);
  if (auto ok = file.parse_all(); !ok) {
    return std::unexpected(std::move(ok.error()).context(fmt::format("reading {}", path.string())));
  }
  return file;
}

// Gives write access to a range of the image, or null if the range lies outside it or the
// protection cannot be changed. The mapping is private, so writes change this process's copy of
// the pages and not the file.
uint8_t* File::writable(const uint8_t* p, uint64_t bytes) {
  // Testing bytes > size_ first keeps size_ - bytes from wrapping. For a 100-byte image and 40
  // bytes, the start may be at most 60.
  if (p < base_ || bytes > size_ || static_cast<uint64_t>(p - base_) > size_ - bytes) return nullptr;
  auto* out = const_cast<uint8_t*>(p);
  if (!storage_->map) return out;  // our own buffer
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // mprotect needs a page-aligned start. With 4096-byte pages, address 10000 rounds down to 8192.
  // Protection works on whole pages, so neighbouring data on the first and last page becomes
  // writable too.
  const uintptr_t first = reinterpret_cast<uintptr_t>(p) / page * page;
  const uintptr_t last = reinterpret_cast<uintptr_t>(p) + bytes;
  if (mprotect(reinterpret_cast<void*>(first), last - first, PROT_READ | PROT_WRITE) != 0) return nullptr;
  return out;
}

// Takes over the bytes and parses them in place, without a mapping.
Result<File> File::parse(std::vector<uint8_t> bytes) {
  auto storage = std::make_shared<Storage>();
  storage->buffer = std::move(bytes);
  // Taken after the vector has reached its final home. Storage stays at one heap address and the
  // buffer is not resized here, so the pointer holds when the shared pointer moves on.
  const uint8_t* base = storage->buffer.data();
  const uint64_t size = storage->buffer.size();
  File file(std::move(storage), base, size);
  if (auto ok = file.parse_all(); !ok) return std::unexpected(ok.error());
  return file;
}

// Fills version, metadata, alignment and tensors in file order. Each step starts where the
// previous one left the cursor, so the steps cannot be swapped. An error leaves the File partly
// filled, and both callers then drop it.
Status File::parse_all() {
  Cursor in(base_, size_);
  auto magic = in.read<uint32_t>();
  // A file shorter than 4 bytes gets the same message as one with the wrong magic.
  if (!magic || *magic != kMagic) return fail(ErrorKind::kInvalid, "not a GGUF file (bad magic)");
  auto version = in.read<uint32_t>();
  if (!version) return std::unexpected(std::move(version.error()).context("reading the header"));
  if (*version != 2 && *version != 3) {
    return fail(ErrorKind::kUnsupported, fmt::format("unsupported GGUF version {}", *version));
  }
  version_ = *version;
  auto tensor_count = in.read<uint64_t>();
  // If the tensor count failed, its error is carried into metadata_count, so the one check below
  // covers both reads.
  auto metadata_count = tensor_count ? in.read<uint64_t>() : tensor_count;
  if (!metadata_count) return std::unexpected(std::move(metadata_count.error()).context("reading the header"));

  // Smallest encodings: a metadata entry is a key length, a type and one byte; a tensor record is
  // a name length, a dimension count, one extent, a type and an offset.
  if (*metadata_count > in.remaining() / 13) {
    return fail(ErrorKind::kInvalid, fmt::format("metadata count {} is more than the file can hold",
                                                 *metadata_count));
  }
  for (uint64_t i = 0; i < *metadata_count; ++i) {
    auto key = in.read_string();
    if (!key) return std::unexpected(std::move(key.error()).context(fmt::format("reading metadata entry {}", i)));
    auto raw_type = in.read<uint32_t>();
    if (!raw_type) {
      return std::unexpected(std::move(raw_type.error()).context(fmt::format("reading metadata key '{}'", *key)));
    }
    if (!known_type(*raw_type)) {
      return fail(ErrorKind::kInvalid, fmt::format("metadata key '{}' has unknown value type {}", *key, *raw_type));
    }
    auto value = read_value(in, static_cast<ValueType>(*raw_type));
    if (!value) return wrap(std::move(value), fmt::format("reading metadata key '{}'", *key));
    // Tested before emplace, which would silently keep the first value and drop the second.
    if (metadata_.contains(*key)) return fail(ErrorKind::kInvalid, fmt::format("duplicate metadata key '{}'", *key));
    metadata_.emplace(std::move(*key), std::move(*value));
  }

  // Must come before the tensor records, whose offsets are checked against alignment_. Without the
  // key the member's initial value stays in force.
  if (find("general.alignment")) {
    auto alignment = get_uint("general.alignment");
    if (!alignment) return std::unexpected(alignment.error());
    const uint64_t a = *alignment;
    // A power of two has a single bit set, so a & (a - 1) is 0: 32 & 31 is 0, while 48 & 47 is 32
    // and is refused.
    if (a == 0 || (a & (a - 1)) != 0 || a > kMaxAlignment) {
      return fail(ErrorKind::kInvalid, fmt::format("alignment {} is not a power of two up to {}", a, kMaxAlignment));
    }
    alignment_ = a;
  }

  // The smallest record is 8 + 4 + 8 + 4 + 8 = 32 bytes, which also limits the reserve below.
  if (*tensor_count > in.remaining() / 32) {
    return fail(ErrorKind::kInvalid, fmt::format("tensor count {} is more than the file can hold", *tensor_count));
  }
  tensors_.reserve(*tensor_count);
  for (uint64_t i = 0; i < *tensor_count; ++i) {
    const std::string where = fmt::format("reading tensor record {}", i);
    TensorInfo info;
    auto name = in.read_string();
    if (!name) return wrap(std::move(name), where);
    info.name = std::move(*name);
    const std::string named = fmt::format("tensor '{}'", info.name);
    auto n_dims = in.read<uint32_t>();
    if (!n_dims) return wrap(std::move(n_dims), named);
    if (*n_dims < 1 || *n_dims > 4) {
      return fail(ErrorKind::kInvalid, fmt::format("{} has {} dimensions (1 to 4 allowed)", named, *n_dims));
    }
    info.n_dims = static_cast<int>(*n_dims);
    for (uint32_t d = 0; d < *n_dims; ++d) {
      auto extent = in.read<uint64_t>();
      if (!extent) return wrap(std::move(extent), named);
      // Extents are stored as int64_t, so larger values would turn negative. Zero is refused as
      // well.
      if (*extent == 0 || *extent > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(ErrorKind::kInvalid, fmt::format("{} has extent {} in dimension {}", named, *extent, d));
      }
      info.ne[d] = static_cast<int64_t>(*extent);
    }
    auto raw_type = in.read<uint32_t>();
    if (!raw_type) return wrap(std::move(raw_type), named);
    const auto type = tensor_type_from_id(*raw_type);
    if (!type) return fail(ErrorKind::kUnsupported, fmt::format("{} has unknown tensor type {}", named, *raw_type));
    info.type = *type;
    auto offset = in.read<uint64_t>();
    if (!offset) return wrap(std::move(offset), named);
    info.offset = *offset;

    const TypeTraits& t = traits(info.type);
    // Rows are made of whole blocks; a partial block would make the division below drop values.
    if (info.ne[0] % t.block_values != 0) {
      return fail(ErrorKind::kInvalid, fmt::format("{} has rows of {} values, not a multiple of the {} "
                                                   "block size {}", named, info.ne[0], t.name, t.block_values));
    }
    // Bytes of one row. With blocks of 32 values in 18 bytes, 4096 values take 128 * 18 = 2304
    // bytes.
    uint64_t bytes = static_cast<uint64_t>(info.ne[0] / t.block_values) * static_cast<uint64_t>(t.block_bytes);
    bool overflow = false;
    // The flag gathers wraparound from each multiplication, since a wrapped product could look
    // small enough to pass the size test. The loop covers extents the record left out, which count
    // at their TensorInfo defaults.
    for (int d = 1; d < 4; ++d) overflow |= __builtin_mul_overflow(bytes, static_cast<uint64_t>(info.ne[d]), &bytes);
    if (overflow || bytes > size_) {
      return fail(ErrorKind::kInvalid, fmt::format("{} is larger than the file", named));
    }
    info.bytes = bytes;
    // Offsets count from the start of the data section, which is itself aligned, so this aligns
    // the tensor's place in the file.
    if (info.offset % alignment_ != 0) {
      return fail(ErrorKind::kInvalid, fmt::format("{} data offset {} is not aligned to {}", named, info.offset, alignment_));
    }
    if (tensor_index_.contains(info.name)) return fail(ErrorKind::kInvalid, fmt::format("duplicate {}", named));
    // Must run before the push: size() is then the index the record will get, and the name has not
    // been moved away yet. Indexes stay valid if the vector moves, unlike pointers.
    tensor_index_.emplace(info.name, tensors_.size());
    tensors_.push_back(std::move(info));
  }

  // Rounds up to the next multiple: position 1000 with alignment 32 gives 1031 / 32 * 32 = 1024.
  // An aligned position stays put.
  const uint64_t data_start = (in.position() + alignment_ - 1) / alignment_ * alignment_;
  if (data_start > size_) return fail(ErrorKind::kInvalid, "file truncated before the tensor data");
  const uint64_t data_bytes = size_ - data_start;
  // A second pass is needed because the data section's start is known only after the last record
  // has been read.
  for (TensorInfo& info : tensors_) {
    // The first test keeps the subtraction from wrapping. With 1000 data bytes, a 64-byte tensor
    // at offset 960 is refused because only 40 remain.
    if (info.offset > data_bytes || info.bytes > data_bytes - info.offset) {
      return fail(ErrorKind::kInvalid,
                  fmt::format("tensor '{}' data ({} bytes at offset {}) runs past the end of the file",
                              info.name, info.bytes, info.offset));
    }
    // Points into the shared image, so it is good only while something still holds that storage.
    info.data = base_ + data_start + info.offset;
  }
  return {};
}

// Null means the key is absent. The pointer leads into the File's own map, so it must not outlive
// the File.
const Value* File::find(std::string_view key) const {
  auto it = metadata_.find(key);
  return it == metadata_.end() ? nullptr : &it->second;
}

const TensorInfo* File::tensor(std::string_view name) const {
  auto it = tensor_index_.find(name);
  return it == tensor_index_.end() ? nullptr : &tensors_[it->second];
}

// Accepts each integer width, signed ones included as long as the value is not negative.
Result<uint64_t> File::get_uint(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return fail(ErrorKind::kInvalid, fmt::format("missing required key '{}'", key));
  if (!is_integer(v->type)) return key_error(key, "is not an integer");
  if (const auto* s = std::get_if<int64_t>(&v->scalar); s && *s < 0) return key_error(key, "is negative");
  // By here a signed value is known to be zero or more, so the cast keeps it.
  return std::holds_alternative<uint64_t>(v->scalar) ? std::get<uint64_t>(v->scalar)
                                                     : static_cast<uint64_t>(std::get<int64_t>(v->scalar));
}

// Integer keys are accepted too, since writers may store a whole number as one. Beyond 2^53 the
// conversion can round.
Result<double> File::get_float(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return fail(ErrorKind::kInvalid, fmt::format("missing required key '{}'", key));
  if (is_float(v->type)) return std::get<double>(v->scalar);
  if (is_integer(v->type)) {
    if (const auto* s = std::get_if<int64_t>(&v->scalar)) return static_cast<double>(*s);
    return static_cast<double>(std::get<uint64_t>(v->scalar));
  }
  return key_error(key, "is not a number");
}

// Strict, unlike get_float: an integer 0 or 1 does not count as a bool.
Result<bool> File::get_bool(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return fail(ErrorKind::kInvalid, fmt::format("missing required key '{}'", key));
  if (v->type != ValueType::kBool) return key_error(key, "is not a bool");
  return std::get<bool>(v->scalar);
}

Result<std::string> File::get_string(std::string_view key) const {
  const Value* v = find(key);
  if (!v) return fail(ErrorKind::kInvalid, fmt::format("missing required key '{}'", key));
  if (v->type != ValueType::kString) return key_error(key, "is not a string");
  return std::get<std::string>(v->scalar);
}

// Matches by family, not exact width: asking for int32 also accepts a uint8 array, and float32
// accepts float64. That works because elements were widened on reading. Strings and bools must
// match exactly. The result points into this File.
Result<const Value*> File::get_array(std::string_view key, ValueType element_type) const {
  const Value* v = find(key);
  if (!v) return fail(ErrorKind::kInvalid, fmt::format("missing required key '{}'", key));
  const bool matches = v->type == ValueType::kArray &&
                       (v->element_type == element_type ||
                        (is_integer(element_type) && is_integer(v->element_type)) ||
                        (is_float(element_type) && is_float(v->element_type)));
  if (!matches) return key_error(key, fmt::format("is not an array of {}", value_type_name(element_type)));
  return v;
}

// Reads a setting that may be given per item or once for the whole. An array must have exactly
// count elements; a single integer is repeated, so 8 with a count of 32 gives 32 eights.
Result<std::vector<int64_t>> File::get_int_list(std::string_view key, size_t count) const {
  const Value* v = find(key);
  if (!v) return fail(ErrorKind::kInvalid, fmt::format("missing required key '{}'", key));
  if (v->type == ValueType::kArray && (is_integer(v->element_type) || v->element_type == ValueType::kBool)) {
    if (v->integers.size() != count) {
      return key_error(key, fmt::format("has {} elements, {} expected", v->integers.size(), count));
    }
    return v->integers;
  }
  // The single value goes through get_uint and so cannot be negative, whereas array elements are
  // returned as stored.
  auto one = get_uint(key);
  if (!one) return std::unexpected(one.error());
  return std::vector<int64_t>(count, static_cast<int64_t>(*one));
}

}  // namespace llm_engine::gguf
