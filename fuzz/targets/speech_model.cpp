// The speech model loader, on a model file's bytes. Loading only: no audio is run.
#include "input.h"
#include "whisper_engine/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)whisper_engine::Context::load_buffer(std::span<const uint8_t>(data, size));
  return 0;
}
