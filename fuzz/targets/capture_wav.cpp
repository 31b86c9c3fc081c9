// A float WAV as an interrupted recording leaves it in the shell's recovery folder: the bytes
// are the file, which is repaired as an orphan is. A repaired file holds whole frames only, its
// header is the one the writer makes for them, and a second repair changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "desktop_capture/wav_writer.h"
#include "input.h"
#include "utils/files.h"

using namespace voruduv_shell::desktop_capture;

namespace {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The folder goes when the run ends.
  static const struct Folder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("ostrelle-fuzz-wav-" + std::to_string(::getpid()));
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } dir;
  const std::filesystem::path wav = dir.path / "recording.wav";
  {
    std::ofstream out(wav, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto repaired = repair_wav_sizes(wav);
  if (!repaired) {
    FUZZ_CHECK(file_bytes(wav).size() == size);
    return 0;
  }
  const uint64_t frame = uint64_t(repaired->channels) * 4;
  FUZZ_CHECK(repaired->channels > 0 && repaired->sample_rate > 0);
  FUZZ_CHECK(repaired->data_bytes % frame == 0);
  FUZZ_CHECK(kWavHeaderBytes + repaired->data_bytes <= size);
  FUZZ_CHECK(size - kWavHeaderBytes - repaired->data_bytes < frame);

  const std::string after = file_bytes(wav);
  FUZZ_CHECK(after.size() == kWavHeaderBytes + repaired->data_bytes);
  FUZZ_CHECK(after.compare(0, kWavHeaderBytes,
                           wav_header(repaired->channels, repaired->sample_rate,
                                      repaired->data_bytes)) == 0);
  FUZZ_CHECK(after.compare(kWavHeaderBytes, std::string::npos,
                           reinterpret_cast<const char*>(data) + kWavHeaderBytes,
                           repaired->data_bytes) == 0);

  voruduv_studio::utils::files::UniqueFd fd(::open(wav.c_str(), O_RDONLY | O_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  auto read = read_wav_info(fd.get());
  FUZZ_CHECK(read.has_value());
  FUZZ_CHECK(read->channels == repaired->channels && read->sample_rate == repaired->sample_rate &&
             read->data_bytes == repaired->data_bytes);
  auto again = repair_wav_sizes(wav);
  FUZZ_CHECK(again.has_value() && again->data_bytes == repaired->data_bytes);
  FUZZ_CHECK(file_bytes(wav) == after);
  return 0;
}
