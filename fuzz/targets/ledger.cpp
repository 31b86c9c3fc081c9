// An entry's ledger as a crash or a copy may leave it: the bytes are the file, then two events
// are appended and the ledger is read. Every event appended is read back, after what was there.
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "input.h"
#include "store/ledger.h"

using namespace voruduv_studio;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ostrelle-fuzz-ledger-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "ledger.jsonl", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto before = store::ledger::read(dir);

  auto first = store::ledger::LedgerEvent::pellan(store::ledger::LedgerVerb::kStarred, "fuzz");
  auto second = store::ledger::with_data(
      store::ledger::LedgerEvent::studio(store::ledger::LedgerVerb::kTagAccepted, "fuzz"),
      utils::json::Json{{"tag", "ünïcode\n\"quoted\""}});
  FUZZ_CHECK(store::ledger::append(dir, first).has_value());
  FUZZ_CHECK(store::ledger::append(dir, second).has_value());

  auto after = store::ledger::read(dir);
  FUZZ_CHECK(after.has_value() == before.has_value());
  if (!after) return 0;
  FUZZ_CHECK(after->size() >= 2);
  FUZZ_CHECK(after->size() == before->size() + 2);
  FUZZ_CHECK((*after)[after->size() - 2].id == first.id);
  FUZZ_CHECK(after->back().id == second.id);
  FUZZ_CHECK(after->back().data == second.data);
  return 0;
}
