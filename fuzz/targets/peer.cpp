// What another studio sends: an exchange request or answer (entry stubs and their events,
// opinions, file listings, epochs), read through the sync code's own readers. The first byte
// picks the document. What is accepted is written back and reads again; every stub it holds
// names a directory inside the data root or is refused.
#include "input.h"
#include "store/reconcile/messages.h"
#include "store/reconcile/reconcile.h"

using namespace voruduv_studio;
using namespace voruduv_studio::store::reconcile;

namespace {

void check_stubs(const std::vector<EntryPayload>& payloads) {
  static const fs::path root = "/fuzz-root";
  for (const auto& payload : payloads) {
    if (auto dir = entry_dir_of(payload.stub.uuid, payload.stub.stardate, root)) {
      const auto relative = dir->lexically_relative(root);
      FUZZ_CHECK(!relative.empty() && *relative.begin() != "..");
      for (const auto& part : relative) FUZZ_CHECK(part != ".." && part != ".");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrelle_fuzz::Input in(data, size);
  const bool request = in.byte() & 1;
  const std::string_view text = in.rest();
  if (!request) {
    auto response = read_response_text(text);
    if (!response) return 0;
    check_stubs(response->entries);
    auto again = read_response_text(write_response(*response));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->entries.size() == response->entries.size());
    return 0;
  }
  auto document = parse_document(text);
  if (!document) return 0;
  auto read = read_request(*document);
  if (!read) return 0;
  check_stubs(read->push);
  auto rewritten = parse_document(write_request(*read));
  FUZZ_CHECK(rewritten.has_value());
  auto again = read_request(*rewritten);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->push.size() == read->push.size());
  return 0;
}
