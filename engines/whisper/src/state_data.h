#pragma once

#include <vector>

#include "decoder.h"
#include "encoder.h"
#include "matmul.h"
#include "thread_pool.h"
#include "whisper_engine/context.h"

namespace whisper_engine::detail {

struct StateData {
  StateData(const Context& c, int threads) : context(c), pool(threads) {}

  const Context& context;
  ThreadPool pool;
  MatmulScratch scratch;
  EncoderBuffers encoder;
  std::vector<float> encoded;  // the last window's encoder output
  CrossKv cross;
  bool has_window = false;
  DecoderBuffers decoder;
  KvCache cache;               // the sequence of decode()
  std::vector<float> logits;
};

}  // namespace whisper_engine::detail
