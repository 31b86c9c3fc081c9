// The JSON reader of every route and peer reply. A value it accepts, written back and read
// again, is the same value, in the same member order.
#include "input.h"
#include "utils/json.h"

using namespace voruduv_studio::utils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto duplicates : {json::Duplicates::kAllow, json::Duplicates::kRefuse}) {
    auto parsed = json::parse(text, duplicates);
    if (!parsed) continue;
    const std::string written = json::dump(*parsed);
    auto again = json::parse(written, duplicates);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *parsed);
    FUZZ_CHECK(json::dump(*again) == written);
    auto pretty = json::parse(json::dump_pretty(*parsed), duplicates);
    FUZZ_CHECK(pretty.has_value() && *pretty == *parsed);
  }
  return 0;
}
