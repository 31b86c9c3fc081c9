#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace whisper_engine::testing {

inline std::filesystem::path fixture(const std::string& relative) {
  return std::filesystem::path(WHISPER_FIXTURES_DIR) / relative;
}

// A missing fixture fails the test by name instead of handing empty data to code that indexes it.
inline std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing fixture: " << path.string();
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<float> read_f32(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = read_bytes(path);
  std::vector<float> values(bytes.size() / 4);
  std::memcpy(values.data(), bytes.data(), values.size() * 4);
  return values;
}

// The fixture WAVs are plain 44-byte-header PCM s16le mono 16 kHz.
inline std::vector<float> read_wav(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = read_bytes(path);
  std::vector<float> samples;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    const int16_t s = static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
    samples.push_back(static_cast<float>(s) / 32768.0f);
  }
  return samples;
}

inline nlohmann::json read_json(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = read_bytes(path);
  return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

}  // namespace whisper_engine::testing
