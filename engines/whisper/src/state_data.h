#pragma once

#include <memory>
#include <vector>

#include "decoder.h"
#include "encoder.h"
#include "matmul.h"
#include "thread_pool.h"
#include "whisper_engine/context.h"

namespace whisper_engine::detail {

struct StateData {
  StateData(const Context& c, int threads) : context(c), pool(std::make_unique<ThreadPool>(threads)) {}

  const Context& context;
  std::unique_ptr<ThreadPool> pool;
  MatmulScratch scratch;
  EncoderBuffers encoder;
  CrossKv cross;
  bool has_window = false;
  DecoderBuffers decoder;
  KvCache cache;               // the sequence of decode()
  std::vector<float> logits;
  std::vector<KvCache> caches;  // of the candidate sequences of a transcription
};

}  // namespace whisper_engine::detail
