#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/epoch.h"
#include "store/ledger.h"
#include "store/opinions.h"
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

// Opens a pass (empty push) or carries what the responder lacks (the follow-up).
struct ExchangeRequest {
  KnownIds known_ids;
  std::vector<EntryPayload> push;
  epoch::FleetEpoch epoch;
  std::vector<opinions::OpinionCell> opinions;
};

// What the initiator lacks, what the responder holds, its epoch and its opinions.
struct ExchangeResponse {
  std::vector<EntryPayload> entries;
  KnownIds my_known_ids;
  epoch::FleetEpoch epoch;
  std::vector<opinions::OpinionCell> opinions;
};

std::string write_request(const ExchangeRequest& request);
std::string write_response(const ExchangeResponse& response);

// Read from a parsed document (see parse_document). "push", "epoch" and "opinions" of a request
// and "epoch" and "opinions" of a response take their empty defaults when missing.
Result<ExchangeRequest> read_request(const Json& value);
Result<ExchangeResponse> read_response(const Json& value);
// The same from text; nothing of a document that fails anywhere is returned.
Result<ExchangeResponse> read_response_text(std::string_view text);

// Parses a whole document: duplicate members are refused at every depth.
Result<Json> parse_document(std::string_view text);

}  // namespace voruduv_studio::store::reconcile
