#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/ledger.h"
#include "utils/error.h"
#include "utils/json.h"

// The documents two studios exchange to reconcile their logs, and the records inside them.
// Writers emit compact JSON with members in declaration order; readers take members in any
// order, skip unknown ones, refuse a member named twice at any depth and a value of the wrong
// type anywhere, and name the record and the member in their errors.
namespace voruduv_studio::store::reconcile {

using utils::json::Json;

// Ledger event ids held, by the device id the events carry. Order carries no meaning.
using KnownIds = std::unordered_map<std::string, std::vector<std::string>>;

// Enough of an entry's row to create it on a studio that lacks it.
struct EntryStub {
  std::string uuid;
  std::string stardate;
  std::string mode;
  std::optional<std::string> device_id;
  std::string client_uuid;
  std::optional<double> duration_s;
  std::optional<std::string> capture_surface;
};

// An entry and the ledger events of it the receiver lacks, in the sender's file order.
struct EntryPayload {
  EntryStub stub;
  std::vector<ledger::LedgerEvent> events;
};

Json to_json(const KnownIds& known);
Json to_json(const EntryStub& stub);
Json to_json(const EntryPayload& payload);
Json to_json(const std::vector<EntryPayload>& payloads);

Result<KnownIds> read_known_ids(const Json& value);
Result<EntryStub> read_stub(const Json& value);
Result<EntryPayload> read_payload(const Json& value);
Result<std::vector<EntryPayload>> read_payloads(const Json& value);

// Parses a whole document: duplicate members are refused at every depth.
Result<Json> parse_document(std::string_view text);

}  // namespace voruduv_studio::store::reconcile
