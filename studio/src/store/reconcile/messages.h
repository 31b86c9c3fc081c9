#pragma once

#include <cstddef>
#include <cstdint>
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

// The sizes in bytes of an entry's audio files, by name.
using AudioSizes = std::unordered_map<std::string, uint64_t>;

// An entry and the ledger events of it the receiver lacks, in the sender's file order.
struct EntryPayload {
  EntryStub stub;
  std::vector<ledger::LedgerEvent> events;
  // The entry's content files the sender holds ("t1.txt", "audio.ogg", ...); none from a sender
  // that does not list them.
  std::optional<std::vector<std::string>> files = std::nullopt;
  // The sizes of the audio files among them; none from a sender that does not state them.
  std::optional<AudioSizes> sizes = std::nullopt;
};

// One answer carries at most this many entries and says when it holds back more.
inline constexpr size_t kMaxAnswerEntries = 1000;
// One exchange lists the files of at most this many entries.
inline constexpr size_t kMaxListedEntries = 2000;

// The content files a studio holds, by entry id.
using FileListing = std::unordered_map<std::string, std::vector<std::string>>;
// The sizes of the audio files a studio holds, by entry id.
using FileSizes = std::unordered_map<std::string, AudioSizes>;

Json to_json(const KnownIds& known);
Json to_json(const EntryStub& stub);
Json to_json(const EntryPayload& payload);
Json to_json(const std::vector<EntryPayload>& payloads);

Result<KnownIds> read_known_ids(const Json& value);
Result<EntryStub> read_stub(const Json& value);
Result<EntryPayload> read_payload(const Json& value);
Result<std::vector<EntryPayload>> read_payloads(const Json& value);

// Opens a pass (empty push) or carries what the responder lacks (the follow-up).
// The members after the first four are written only when set, and a studio that does not know
// them skips them.
//
// The summary form: a request with "summary" and without "known_ids" asks only which buckets of
// entries differ. It goes only to a peer whose last answer said it reads that form ("summaries");
// a studio that does not, finding "known_ids" missing, refuses the request whole (422) and never
// takes it for an initiator that holds nothing.
struct ExchangeRequest {
  KnownIds known_ids;
  std::vector<EntryPayload> push;
  epoch::FleetEpoch epoch;
  std::vector<opinions::OpinionCell> opinions;
  // Entries whose file listing the initiator asks for.
  std::vector<std::string> want_files = {};
  // The initiator's digest of its ledger events per bucket of entries (see store::reconcile);
  // set in the summary form only.
  std::optional<std::vector<uint64_t>> summary = std::nullopt;
  // When set, "known_ids" covers only the entries of these buckets, and so must the answer.
  std::optional<std::vector<uint32_t>> scope = std::nullopt;
  // The initiator's clock as it sent the request, RFC 3339, so the responder can take the times
  // it carries in its own terms; none from an older build.
  std::optional<std::string> sent_at = std::nullopt;
  // The most entries the answer may carry; a responder that does not read it sends its own share.
  std::optional<uint64_t> limit = std::nullopt;

  bool summary_form() const { return summary.has_value(); }
};

// What the initiator lacks, what the responder holds, its epoch and its opinions.
struct ExchangeResponse {
  std::vector<EntryPayload> entries;
  KnownIds my_known_ids;
  epoch::FleetEpoch epoch;
  std::vector<opinions::OpinionCell> opinions;
  // Later additions, written only when set.
  std::optional<FileListing> files = std::nullopt;  // for the request's "want_files"
  bool more = false;  // "entries" was cut short; asking again brings the rest
  // The answer to a summary-form request: the buckets whose digests differ. "my_known_ids" then
  // covers only these buckets and "entries" is empty.
  std::optional<std::vector<uint32_t>> scope = std::nullopt;
  // The responder reads summary-form requests.
  bool summaries = false;
  // The responder's clock as it answered, as the request's.
  std::optional<std::string> sent_at = std::nullopt;
  std::optional<FileSizes> sizes = std::nullopt;  // of the audio files in "files"
};

std::string write_request(const ExchangeRequest& request);
std::string write_response(const ExchangeResponse& response);

// Read from a parsed document (see parse_document). "push", "epoch" and "opinions" of a request
// and "epoch" and "opinions" of a response take their empty defaults when missing. "known_ids"
// of a request may be missing only in the summary form, and then reads as empty.
Result<ExchangeRequest> read_request(const Json& value);
Result<ExchangeResponse> read_response(const Json& value);
// The same from text; nothing of a document that fails anywhere is returned.
Result<ExchangeResponse> read_response_text(std::string_view text);

// Parses a whole document: duplicate members are refused at every depth.
Result<Json> parse_document(std::string_view text);

}  // namespace voruduv_studio::store::reconcile
