/*
 * Builds and sends the HTTP requests of a pass and turns what comes back into results.
 * post_exchange serialises a reconcile request, passes it through send and parses the answer,
 * while send adds the identifying headers, the limits and the stop token. send hands back a
 * response whatever its status, so its callers must judge the status themselves; post_exchange
 * accepts only 2xx. The two helpers for missing files work on the optional PeerMemory and do
 * nothing without one.
 */
#include "reconcile_sync/request.h"

#include <fmt/format.h>

#include "utils/time.h"

namespace voruduv_studio::reconcile_sync {

namespace rec = store::reconcile;

std::string quoted_list(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back("\"" + item + "\"");
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}


Result<utils::http::Response> send(const PassContext& ctx, std::string method, std::string url,
                                   std::string body, size_t cap, std::optional<std::string> range,
                                   bool* timed_out) {
  // Cleared first, so a flag reused from an earlier request cannot still report that one's
  // time-out.
  if (timed_out != nullptr) *timed_out = false;
  utils::http::Request request;
  request.method = std::move(method);
  request.url = url;
  request.headers = {{"X-Upload-Token", ctx.token}, {"X-Device-Id", ctx.studio_id}};
  if (!body.empty() || request.method == "POST") {
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (range) request.headers.emplace_back("Range", *range);
  request.body = std::move(body);
  // A fixed total would fail every large request on a thin link; what ends one is bytes no
  // longer moving.
  request.timeout = std::max<std::chrono::milliseconds>(ctx.timeout, kRequestCeiling);
  request.low_speed_bytes = kRequestLowSpeedBytes;
  // The cast drops fractions: 2500 ms becomes 2 s, and 500 ms would become 0 s, which the floor
  // raises to 1 s.
  request.low_speed_time = std::max<std::chrono::seconds>(
      std::chrono::seconds(1), std::chrono::duration_cast<std::chrono::seconds>(ctx.timeout));
  request.max_response_bytes = cap;
  request.stop = ctx.stop;
  auto response = ctx.session != nullptr ? utils::http::perform(*ctx.session, request)
                                         : utils::http::perform(request);
  if (!response) {
    if (response.error().timed_out) {
      if (timed_out != nullptr) *timed_out = true;
      return fail(ErrorKind::kUnavailable, "request to " + url + " timed out");
    }
    return wrap(std::move(response.error().error), "requesting " + url);
  }
  // The peer found the body too slow to arrive: a smaller round may pass where this one did not.
  if (response->status == 408 && timed_out != nullptr) *timed_out = true;
  return std::move(*response);
}

namespace {
std::string exchange_url(const PassContext& ctx) { return ctx.base_url + "/reconcile/exchange"; }
}  // namespace

std::string content_url(const PassContext& ctx, std::string_view id, std::string_view file) {
  return fmt::format("{}/reconcile/content/{}/{}", ctx.base_url, id, file);
}

Result<rec::ExchangeResponse> post_exchange(const PassContext& ctx, rec::ExchangeRequest& request,
                                            long* status, rec::PeerClock* clock, bool* timed_out) {
  if (status != nullptr) *status = 0;
  if (clock != nullptr) *clock = {};
  // This reading goes out as sent_at and is also the start of the clock measurement; the end is
  // read after the answer is parsed, so the peer's own sent_at is compared with local times on
  // both sides of it.
  const auto sent = utils::time::now();
  request.sent_at = utils::time::format_rfc3339(sent);
  auto answer = send(ctx, "POST", exchange_url(ctx), rec::write_request(request), kExchangeBodyCap,
                     std::nullopt, timed_out);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Set before the check below, so a caller still sees the status of a refused exchange;
  // sync_one_peer relies on this to answer a 422 by sending full ids.
  if (status != nullptr) *status = answer->status;
  if (answer->status < 200 || answer->status > 299) {
    return fail(ErrorKind::kUnavailable, fmt::format("exchange answered {}", answer->status));
  }
  auto read = rec::read_response_text(answer->body);
  if (!read) return wrap(std::move(read), "reading the exchange answer");
  if (clock != nullptr) *clock = rec::PeerClock::measure(read->sent_at, sent, utils::time::now());
  return std::move(*read);
}


Status cancelled_if_stopped(const PassContext& ctx) {
  // The qualified name is needed because this function hides the outer one of the same name, which
  // takes the stop token.
  return voruduv_studio::cancelled_if_stopped(ctx.stop);
}

void drop_known_missing(const PassContext& ctx, store::content::Work& item) {
  if (ctx.memory == nullptr) return;
  // The match includes the ledger's line count: a file noted at 12 lines is dropped while the
  // entry has 12 and asked for again at 13. This edits item.fetch in place and may leave it empty.
  std::erase_if(item.fetch, [&](const std::string& file) {
    return ctx.memory->known_missing(ctx.peer, item.entry.id, file, item.ledger_lines);
  });
}

void note_missing(const PassContext& ctx, const store::content::Work& item, std::string_view file) {
  // Stores the line count the item was listed with, so if the ledger has grown since, the next
  // pass no longer matches this note and asks again.
  if (ctx.memory != nullptr) ctx.memory->note_missing(ctx.peer, item.entry.id, file, item.ledger_lines);
}

}  // namespace voruduv_studio::reconcile_sync
