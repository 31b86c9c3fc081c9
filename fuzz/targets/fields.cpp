// The small values read from requests and replies: Range and Content-Range, query strings and
// percent-decoding, multipart boundaries, decimals, stardates and times. The first byte picks
// the reader; the rest is the value as it arrives.
#include "handlers/reconcile/reconcile.h"
#include "httpserver/wire.h"
#include "input.h"
#include "utils/content_range.h"
#include "utils/text.h"
#include "utils/time.h"

using namespace voruduv_studio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrelle_fuzz::Input in(data, size);
  const uint8_t pick = in.byte();
  const std::string_view value = in.rest();
  switch (pick % 8) {
    case 0:
      (void)httpserver::wire::decode_url(value, pick & 8);
      break;
    case 1: {
      httpserver::Params params;
      httpserver::wire::parse_query(value, params);
      break;
    }
    case 2:
      if (auto range = httpserver::wire::parse_range(value)) {
        FUZZ_CHECK(range->first >= -1 && range->second >= -1);
        FUZZ_CHECK(range->first == -1 || range->second == -1 || range->first <= range->second);
      }
      break;
    case 3:
      // The content route answers 416 for an end before the start, so the reader hands it over.
      (void)handlers::reconcile::parse_range(value);
      break;
    case 4: {
      auto parsed = utils::parse_content_range(std::string(value));
      FUZZ_CHECK(!parsed.unsatisfied || parsed.total.has_value());
      break;
    }
    case 5:
      (void)httpserver::wire::multipart_boundary(value);
      break;
    case 6:
      if (auto n = utils::text::parse_u64(value)) FUZZ_CHECK(!value.empty());
      break;
    case 7:
      // A stardate as the upload form and a peer's stub hand it over: what parses is written in
      // the stored form, which reads back as the same instant.
      if (auto stamp = utils::time::parse_rfc3339(value)) {
        const std::string stored = utils::time::format_rfc3339(stamp->utc);
        auto again = utils::time::parse_rfc3339(stored);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->utc == stamp->utc);
        (void)utils::time::utc_date(stamp->utc);
      }
      break;
  }
  return 0;
}
