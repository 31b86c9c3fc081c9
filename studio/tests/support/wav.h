#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace voruduv_studio::testing {

enum class WavSamples { kPcm16, kFloat32 };

// Writes interleaved samples as a canonical RIFF WAVE file.
void write_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
               std::span<const float> interleaved, WavSamples encoding);

// A mono 8-bit WAVE file whose header states `seconds` of audio at `rate`, with the samples left
// as a hole in the file: any length costs no disk.
void write_sparse_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint32_t seconds);

}  // namespace voruduv_studio::testing
