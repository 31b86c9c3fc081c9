/*
 * Turns the exchange between two studios into JSON text and back. Writers build a message from the
 * inside out, entries and their events first, and leave out optional members that are absent, so a
 * reader can tell "not sent" from "sent but empty". Readers take the reverse path: text is parsed,
 * then each member is read with its own check, and the first failure ends the read with an error
 * instead of a half-filled message. Only shape is checked here; whether a stub's stardate, mode or
 * duration makes sense is decided later, by `canonical_stub` in apply.cpp. Nothing is shared
 * between calls, but every member name and type written must stay in step with its reader.
 */
#include "store/reconcile/messages.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

#include "store/reconcile/reader.h"
#include "utils/time.h"

namespace voruduv_studio::store::reconcile {

namespace {

Result<std::vector<std::string>> read_strings(const Json& value) {
  return read_list(value, [](const Json& item) -> Result<std::string> {
    // The type is tested before `get`, which throws on a JSON value of another type; here a wrong
    // type becomes an ordinary error.
    if (!item.is_string()) return fail(ErrorKind::kInvalid, "a value that is not a string");
    return item.get<std::string>();
  });
}

// Digests travel as 16 hexadecimal digits: a JSON number loses bits past 2^53.
Json digests_json(const std::vector<uint64_t>& digests) {
  Json out = Json::array();
  // Padded with zeros to the full width, because `read_digests` refuses any other length: 255
  // leaves as 00000000000000ff.
  for (uint64_t digest : digests) out.push_back(fmt::format("{:016x}", digest));
  return out;
}

// The optional wraps the list so that an absent member and an empty array stay apart;
// `read_request` picks the form of the request by that difference.
Result<std::optional<std::vector<uint64_t>>> read_digests(const Json& value) {
  auto texts = read_strings(value);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<uint64_t> out;
  for (const auto& text : *texts) {
    uint64_t digest = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), digest, 16);
    // `from_chars` stops at the first character that is not a digit and still reports success, so
    // the end must be checked too: "12g4" would otherwise read as 0x12. The length check refuses
    // short texts such as "ff"; sixteen digits exactly fill 64 bits, so a text that passes has not
    // overflowed. Upper-case digits are accepted, though the writer produces lower-case ones.
    if (ec != std::errc() || end != text.data() + text.size() || text.size() != 16) {
      return fail(ErrorKind::kInvalid, "a digest that is not 16 hexadecimal digits");
    }
    out.push_back(digest);
  }
  return std::optional<std::vector<uint64_t>>(std::move(out));
}

Result<std::optional<std::vector<uint32_t>>> read_scope(const Json& value) {
  auto buckets = read_list(value, [](const Json& item) -> Result<uint32_t> {
    // Negative and fractional numbers fail the first test, which also guards the `get` after it.
    // The bound comes before the cast below, where 4294967296 would silently become bucket 0.
    if (!item.is_number_unsigned() || item.get<uint64_t>() > UINT32_MAX) {
      return fail(ErrorKind::kInvalid, "a bucket that is not a small unsigned integer");
    }
    return static_cast<uint32_t>(item.get<uint64_t>());
  });
  if (!buckets) return std::unexpected(std::move(buckets.error()));
  return std::optional<std::vector<uint32_t>>(std::move(*buckets));
}

// An object of entry ids, each member read by `read` into the map; `what` names the members.
template <class Map, class Read>
Result<std::optional<Map>> read_by_entry(const Json& value, std::string_view what, Read read) {
  // `Map` is named by the caller and `read` is deduced. An empty object gives a present, empty
  // map, not an absent one.
  if (!value.is_object()) return fail(ErrorKind::kInvalid, fmt::format("{} that are not an object", what));
  Map out;
  for (const auto& [id, member] : value.items()) {
    auto one = read(member);
    // The id goes into the error, so a failure deep in a large message can be traced to its entry,
    // as in "files of `<id>`" followed by the inner reason.
    if (!one) return wrap(std::move(one), fmt::format("{} of `{}`", what, id));
    out[id] = std::move(*one);
  }
  return std::optional<Map>(std::move(out));
}

Result<std::optional<FileListing>> read_listing(const Json& value) {
  // This check runs before the same one in `read_by_entry`, so it sets the wording: the error
  // speaks of a listing, not of files.
  if (!value.is_object()) return fail(ErrorKind::kInvalid, "a listing that is not an object");
  return read_by_entry<FileListing>(value, "files", read_strings);
}

Result<AudioSizes> read_sizes(const Json& value) {
  if (!value.is_object()) return fail(ErrorKind::kInvalid, "sizes that are not an object");
  AudioSizes sizes;
  for (const auto& [name, bytes] : value.items()) {
    // Without this test `get` would convert -1 or 1.5 to an unsigned number without complaint.
    // Zero is accepted.
    if (!bytes.is_number_unsigned()) {
      return fail(ErrorKind::kInvalid, fmt::format("size of `{}` is not a count of bytes", name));
    }
    sizes[name] = bytes.get<uint64_t>();
  }
  return sizes;
}

// Two levels deep: entry id, then file name, then bytes. An error carries both names, the entry's
// from `read_by_entry` and the file's from `read_sizes`.
Result<std::optional<FileSizes>> read_file_sizes(const Json& value) {
  return read_by_entry<FileSizes>(value, "sizes", read_sizes);
}

Json sizes_json(const AudioSizes& sizes) {
  // Begins as an object because a default `Json` is null; with no files this leaves as {} and
  // passes the object check in `read_sizes`.
  Json out = Json::object();
  for (const auto& [name, bytes] : sizes) out[name] = bytes;
  return out;
}

}  // namespace

Json to_json(const KnownIds& known) {
  // A studio that holds nothing still sends {}, which `read_known_ids` accepts; a null would be
  // refused there.
  Json out = Json::object();
  for (const auto& [device, ids] : known) out[device] = ids;
  return out;
}

Json to_json(const EntryStub& stub) {
  Json out = Json::object();
  out["uuid"] = stub.uuid;
  out["stardate"] = stub.stardate;
  out["mode"] = stub.mode;
  // An absent optional is left out, not written as an empty string, so the reader gets it back as
  // absent. The members written without a condition are the ones `read_stub` requires.
  if (stub.device_id) out["device_id"] = *stub.device_id;
  out["client_uuid"] = stub.client_uuid;
  if (stub.duration_s) {
    // A NaN or an infinity has no JSON number; it leaves as null and comes back absent.
    if (std::isfinite(*stub.duration_s)) {
      out["duration_s"] = *stub.duration_s;
    } else {
      out["duration_s"] = nullptr;
    }
  }
  if (stub.capture_surface) out["capture_surface"] = *stub.capture_surface;
  return out;
}

Json to_json(const EntryPayload& payload) {
  Json events = Json::array();
  for (const auto& event : payload.events) events.push_back(ledger::to_json(event));
  Json out = Json::object();
  out["stub"] = to_json(payload.stub);
  out["events"] = std::move(events);
  // The test is for presence, not for content: an empty list is sent as [] and comes back as a
  // list with no names, while an absent one sends nothing.
  if (payload.files) out["files"] = *payload.files;
  if (payload.sizes) out["file_sizes"] = sizes_json(*payload.sizes);
  return out;
}

Json to_json(const std::vector<EntryPayload>& payloads) {
  Json out = Json::array();
  for (const auto& payload : payloads) out.push_back(to_json(payload));
  return out;
}

Result<KnownIds> read_known_ids(const Json& value) {
  if (!value.is_object()) return fail(ErrorKind::kInvalid, "known ids are not a JSON object");
  KnownIds known;
  for (const auto& [device, ids] : value.items()) {
    if (!ids.is_array()) {
      return fail(ErrorKind::kInvalid, fmt::format("known ids of `{}` are not an array", device));
    }
    // Created before the ids are read, so a device with an empty array keeps its place in the map
    // with an empty list.
    auto& list = known[device];
    list.reserve(ids.size());
    for (const auto& id : ids) {
      if (!id.is_string()) {
        return fail(ErrorKind::kInvalid,
                    fmt::format("known ids of `{}` hold a value that is not a string", device));
      }
      list.push_back(id.get<std::string>());
    }
  }
  return known;
}

Result<EntryStub> read_stub(const Json& value) {
  StructReader in("EntryStub", value);
  if (auto ok = in.check(); !ok) return std::unexpected(std::move(ok.error()));
  EntryStub stub;
  auto uuid = in.required_string("uuid");
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  auto stardate = in.required_string("stardate");
  if (!stardate) return std::unexpected(std::move(stardate.error()));
  auto mode = in.required_string("mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto device_id = in.optional_string("device_id");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto client_uuid = in.required_string("client_uuid");
  if (!client_uuid) return std::unexpected(std::move(client_uuid.error()));
  auto duration = in.optional_number("duration_s");
  if (!duration) return std::unexpected(std::move(duration.error()));
  auto surface = in.optional_string("capture_surface");
  if (!surface) return std::unexpected(std::move(surface.error()));
  // The stub is filled only after every member has been read, so no error path returns one that is
  // partly set.
  stub.uuid = std::move(*uuid);
  stub.stardate = std::move(*stardate);
  stub.mode = std::move(*mode);
  stub.device_id = std::move(*device_id);
  stub.client_uuid = std::move(*client_uuid);
  stub.duration_s = *duration;
  stub.capture_surface = std::move(*surface);
  return stub;
}

Result<EntryPayload> read_payload(const Json& value) {
  StructReader in("EntryPayload", value);
  if (auto ok = in.check(); !ok) return std::unexpected(std::move(ok.error()));
  auto stub = in.required("stub", read_stub);
  if (!stub) return std::unexpected(std::move(stub.error()));
  auto events = in.required("events", [](const Json& list) {
    return read_list(list, [](const Json& item) { return ledger::from_json(item); });
  });
  if (!events) return std::unexpected(std::move(events.error()));
  // The reader and the fallback must both yield the optional type, so the lambda wraps what
  // `read_strings` returns. The fallback is an empty optional, which keeps a missing "files" apart
  // from [].
  auto files = in.defaulted(
      "files",
      [](const Json& list) -> Result<std::optional<std::vector<std::string>>> {
        auto names = read_strings(list);
        if (!names) return std::unexpected(std::move(names.error()));
        return std::optional<std::vector<std::string>>(std::move(*names));
      },
      std::optional<std::vector<std::string>>());
  if (!files) return std::unexpected(std::move(files.error()));
  auto sizes = in.defaulted(
      "file_sizes",
      [](const Json& object) -> Result<std::optional<AudioSizes>> {
        auto read = read_sizes(object);
        if (!read) return std::unexpected(std::move(read.error()));
        return std::optional<AudioSizes>(std::move(*read));
      },
      std::optional<AudioSizes>());
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  // Filled by position, so the order here must follow the declaration of `EntryPayload`.
  return EntryPayload{std::move(*stub), std::move(*events), std::move(*files), std::move(*sizes)};
}

Result<std::vector<EntryPayload>> read_payloads(const Json& value) {
  return read_list(value, read_payload);
}

namespace {

Json opinions_json(const std::vector<opinions::OpinionCell>& cells) {
  Json out = Json::array();
  for (const auto& cell : cells) out.push_back(opinions::to_json(cell));
  return out;
}

Result<std::vector<opinions::OpinionCell>> read_opinions(const Json& value) {
  return read_list(value, [](const Json& cell) { return opinions::from_json(cell); });
}

Result<epoch::FleetEpoch> read_epoch(const Json& value) { return epoch::from_json(value); }

Result<std::optional<std::string>> read_time(const Json& value) {
  if (!value.is_string()) return fail(ErrorKind::kInvalid, "a time that is not a string");
  // Parsed only to prove that it is a valid time; the text is passed on exactly as the peer wrote
  // it. A malformed time fails the whole message instead of counting as absent.
  if (auto parsed = utils::time::parse_rfc3339(value.get<std::string>()); !parsed) {
    return wrap(std::move(parsed), "reading sent_at");
  }
  return std::optional<std::string>(value.get<std::string>());
}

}  // namespace

std::string write_request(const ExchangeRequest& request) {
  Json out = Json::object();
  // The summary form leaves "known_ids" out, so that a studio that does not read the form refuses
  // the request instead of taking it for one from a studio that holds nothing.
  if (!request.summary_form()) out["known_ids"] = to_json(request.known_ids);
  out["push"] = to_json(request.push);
  out["epoch"] = epoch::to_json(request.epoch);
  out["opinions"] = opinions_json(request.opinions);
  // Leaving out an empty list loses nothing here: the member is a plain vector, and `read_request`
  // falls back to an empty one.
  if (!request.want_files.empty()) out["want_files"] = request.want_files;
  // Written even when empty, since the presence of "summary" is what frees the reader from
  // requiring "known_ids".
  if (request.summary) out["summary"] = digests_json(*request.summary);
  if (request.scope) out["scope"] = *request.scope;
  if (request.sent_at) out["sent_at"] = *request.sent_at;
  if (request.limit) out["limit"] = *request.limit;
  return utils::json::dump(out);
}

std::string write_response(const ExchangeResponse& response) {
  Json out = Json::object();
  out["entries"] = to_json(response.entries);
  out["my_known_ids"] = to_json(response.my_known_ids);
  out["epoch"] = epoch::to_json(response.epoch);
  out["opinions"] = opinions_json(response.opinions);
  // A listing with no entries is sent as {}, so the other side can tell it from no listing at all.
  if (response.files) {
    Json files = Json::object();
    for (const auto& [id, names] : *response.files) files[id] = names;
    out["files"] = std::move(files);
  }
  // Flags are sent only when true; `read_response` takes a missing one as false.
  if (response.more) out["more"] = true;
  if (response.scope) out["scope"] = *response.scope;
  if (response.summaries) out["summaries"] = true;
  if (response.sent_at) out["sent_at"] = *response.sent_at;
  if (response.sizes) {
    Json sizes = Json::object();
    for (const auto& [id, of] : *response.sizes) sizes[id] = sizes_json(of);
    out["file_sizes"] = std::move(sizes);
  }
  return utils::json::dump(out);
}

Result<ExchangeRequest> read_request(const Json& value) {
  StructReader in("ExchangeRequest", value);
  if (auto ok = in.check(); !ok) return std::unexpected(std::move(ok.error()));
  // Read before "known_ids", because its presence decides whether that member may be missing.
  auto summary = in.defaulted("summary", read_digests, std::optional<std::vector<uint64_t>>());
  if (!summary) return std::unexpected(std::move(summary.error()));
  // With a summary, missing ids read as an empty map, and ids sent alongside it are still read and
  // kept. Without one, missing ids are an error, so a request that lacks both is never taken for
  // one from a studio that holds nothing. An empty summary array counts as present.
  auto known = summary->has_value() ? in.defaulted("known_ids", read_known_ids, KnownIds{})
                                    : in.required("known_ids", read_known_ids);
  if (!known) return std::unexpected(std::move(known.error()));
  auto push = in.defaulted("push", read_payloads, std::vector<EntryPayload>{});
  if (!push) return std::unexpected(std::move(push.error()));
  auto fleet_epoch = in.defaulted("epoch", read_epoch, epoch::FleetEpoch{});
  if (!fleet_epoch) return std::unexpected(std::move(fleet_epoch.error()));
  auto cells = in.defaulted("opinions", read_opinions, std::vector<opinions::OpinionCell>{});
  if (!cells) return std::unexpected(std::move(cells.error()));
  auto want = in.defaulted("want_files", read_strings, std::vector<std::string>{});
  if (!want) return std::unexpected(std::move(want.error()));
  auto scope = in.defaulted("scope", read_scope, std::optional<std::vector<uint32_t>>());
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto sent_at = in.defaulted("sent_at", read_time, std::optional<std::string>());
  if (!sent_at) return std::unexpected(std::move(sent_at.error()));
  auto limit = in.defaulted(
      "limit",
      [](const Json& count) -> Result<std::optional<uint64_t>> {
        // Refuses negative and fractional numbers. Zero passes as a present limit, distinct from
        // no limit.
        if (!count.is_number_unsigned()) return fail(ErrorKind::kInvalid, "not a count");
        return std::optional<uint64_t>(count.get<uint64_t>());
      },
      std::optional<uint64_t>());
  if (!limit) return std::unexpected(std::move(limit.error()));
  // Also filled by position; a new field must be added at the same place here as in
  // `ExchangeRequest`.
  return ExchangeRequest{std::move(*known), std::move(*push),    std::move(*fleet_epoch),
                         std::move(*cells), std::move(*want),    std::move(*summary),
                         std::move(*scope), std::move(*sent_at), *limit};
}

Result<ExchangeResponse> read_response(const Json& value) {
  StructReader in("ExchangeResponse", value);
  if (auto ok = in.check(); !ok) return std::unexpected(std::move(ok.error()));
  // Only the entries and the known ids are required; each later member has a fallback, so a
  // response without it still reads.
  auto payloads = in.required("entries", read_payloads);
  if (!payloads) return std::unexpected(std::move(payloads.error()));
  auto known = in.required("my_known_ids", read_known_ids);
  if (!known) return std::unexpected(std::move(known.error()));
  auto fleet_epoch = in.defaulted("epoch", read_epoch, epoch::FleetEpoch{});
  if (!fleet_epoch) return std::unexpected(std::move(fleet_epoch.error()));
  auto cells = in.defaulted("opinions", read_opinions, std::vector<opinions::OpinionCell>{});
  if (!cells) return std::unexpected(std::move(cells.error()));
  auto files = in.defaulted("files", read_listing, std::optional<FileListing>());
  if (!files) return std::unexpected(std::move(files.error()));
  // Shared by both flags. A number or a text such as "true" is refused, not converted.
  auto read_flag = [](const Json& flag) -> Result<bool> {
    if (!flag.is_boolean()) return fail(ErrorKind::kInvalid, "not a boolean");
    return flag.get<bool>();
  };
  auto more = in.defaulted("more", read_flag, false);
  if (!more) return std::unexpected(std::move(more.error()));
  auto scope = in.defaulted("scope", read_scope, std::optional<std::vector<uint32_t>>());
  if (!scope) return std::unexpected(std::move(scope.error()));
  auto summaries = in.defaulted("summaries", read_flag, false);
  if (!summaries) return std::unexpected(std::move(summaries.error()));
  auto sent_at = in.defaulted("sent_at", read_time, std::optional<std::string>());
  if (!sent_at) return std::unexpected(std::move(sent_at.error()));
  auto sizes = in.defaulted("file_sizes", read_file_sizes, std::optional<FileSizes>());
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  // `more` and `summaries` are both plain booleans filled by position, so swapping them would
  // still compile and exchange their meanings.
  return ExchangeResponse{std::move(*payloads), std::move(*known), std::move(*fleet_epoch),
                          std::move(*cells),    std::move(*files), *more,
                          std::move(*scope),    *summaries,        std::move(*sent_at),
                          std::move(*sizes)};
}

Result<ExchangeResponse> read_response_text(std::string_view text) {
  auto document = parse_document(text);
  // A parse failure knows nothing of the message, so its name is added here; `read_response` hands
  // that name to its `StructReader` itself.
  if (!document) return wrap(std::move(document), "reading struct ExchangeResponse");
  return read_response(*document);
}

Result<Json> parse_document(std::string_view text) {
  // A name that appears twice in one object is an error. By default the JSON library would keep
  // the last value silently, so {"more": true, "more": false} would read as false, and an entry id
  // listed twice would lose its first value before the readers above saw it.
  return utils::json::parse(text, utils::json::Duplicates::kRefuse);
}

}  // namespace voruduv_studio::store::reconcile
