/*
 * Helpers shared by the engine's tests: they find fixtures under the directory given by
 * LLM_ENGINE_FIXTURES_DIR, read them as bytes or JSON, and turn hex text into raw bytes. File
 * access goes through one path builder, so model files and JSON references resolve against the
 * same root.
 */
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace llm_engine::testing {

inline std::string fixture_path(const std::string& relative) {
  return std::string(LLM_ENGINE_FIXTURES_DIR) + "/" + relative;
}

// A missing fixture fails the test by name instead of handing empty data to code that indexes it.
inline std::vector<char> read_fixture_bytes(const std::string& relative) {
  std::ifstream in(fixture_path(relative), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing fixture: " << fixture_path(relative);
    return {};
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Parses with exceptions turned off, so malformed text, or the empty bytes of a missing fixture,
// gives a discarded JSON value instead of a throw.
inline nlohmann::json load_json(const std::string& relative) {
  const std::vector<char> bytes = read_fixture_bytes(relative);
  return nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
}

// Takes two digits at a time, so "4a6f" gives 0x4a, 0x6f; a leftover single digit at the end is
// dropped.
inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Goes through the byte vector, so zero bytes survive in the string.
inline std::string bytes_of_hex(const std::string& hex) {
  auto v = from_hex(hex);
  return std::string(v.begin(), v.end());
}

inline const char* const kModels[] = {
    "tiny-llama-spm-f16", "tiny-llama-spm-q8_0", "tiny-llama-spm-q4_0",
    "tiny-llama-bpe-f16", "tiny-llama-bpe-q8_0", "tiny-llama-bpe-q4_0",
    "tiny-gemma4-f16",    "tiny-gemma4-q8_0",    "tiny-gemma4-q4_0",
};

inline std::string model_path(const std::string& name) { return fixture_path("models/" + name + ".gguf"); }

// A test name for a model parameter ("tiny-llama-spm-f16" → "tiny_llama_spm_f16").
struct ModelParamName {
  template <typename Info>
  std::string operator()(const Info& param_info) const {
    std::string n = param_info.param;
    for (char& c : n) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n;
  }
};

}  // namespace llm_engine::testing
