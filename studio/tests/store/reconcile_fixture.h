#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/ledger.h"
#include "store/reconcile/reconcile.h"
#include "support/test_db.h"
#include "utils/uuid.h"

namespace voruduv_studio::testing {

// One studio's database and data root, with entries made through the store and ledgers on disk.
class ReconcileStudio {
 public:
  db::Connection& db() { return test_db_.db(); }
  db::DbPool& pool() { return test_db_.pool(); }
  const std::filesystem::path& root() const { return test_db_.dir().path(); }
  TestDb& test_db() { return test_db_; }

  // Inserts an uploaded entry and creates its directory; returns the entry id.
  std::string add_entry(const std::string& stardate, std::string id = utils::new_uuid_v4()) {
    auto entry = TestDb::new_entry(id, stardate);
    entry.device_id = "phone-1";
    entry.duration_s = 12.5;
    test_db_.insert(entry);
    std::filesystem::create_directories(dir(id));
    return id;
  }

  std::filesystem::path dir(const std::string& id) {
    auto stardate = test_db_.scalar("SELECT stardate FROM entries WHERE id = ?", id);
    return store::reconcile::entry_dir_of(id, stardate, root()).value();
  }

  store::ledger::LedgerEvent append(const std::string& id, store::ledger::LedgerEvent event) {
    auto appended = store::ledger::append(dir(id), event);
    EXPECT_TRUE(appended.has_value()) << appended.error().message();
    return event;
  }

  // An owner's event with the given verb, time and data.
  store::ledger::LedgerEvent event(const std::string& verb, const std::string& ts,
                                   utils::json::Json data = nullptr,
                                   const std::string& device = "studio-a") {
    store::ledger::LedgerEvent event;
    event.id = utils::new_uuid_v4();
    event.ts = ts;
    event.actor = "pellan";
    event.device_id = device;
    event.verb = verb;
    if (!data.is_null()) event.data = std::move(data);
    return event;
  }

  std::vector<store::ledger::LedgerEvent> ledger(const std::string& id) {
    return store::ledger::read(dir(id)).value();
  }

 private:
  TestDb test_db_;
};

}  // namespace voruduv_studio::testing
