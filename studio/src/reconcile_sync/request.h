#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "reconcile_sync/pass.h"
#include "store/content.h"
#include "store/reconcile/messages.h"
#include "store/reconcile/reconcile.h"
#include "utils/error.h"
#include "utils/http_client.h"

// What the files of this folder share to talk to a peer; nothing outside it includes this.
namespace voruduv_studio::reconcile_sync {

// ["a", "b"], as the log lines name lists.
std::string quoted_list(const std::vector<std::string>& items);

// Runs `step` on one connection that goes back to the pool before the step's caller goes on.
template <typename Fn>
auto with_db(const PassContext& ctx, Fn&& step) -> std::invoke_result_t<Fn, db::Connection&> {
  auto lease = ctx.pool.checkout();
  if (!lease) return std::unexpected(std::move(lease.error()).context("checking out a connection"));
  return std::forward<Fn>(step)(lease->connection());
}

// `timed_out`, when given, says whether a failure was a time-out.
Result<utils::http::Response> send(const PassContext& ctx, std::string method, std::string url,
                                   std::string body, size_t cap,
                                   std::optional<std::string> range = std::nullopt,
                                   bool* timed_out = nullptr);

std::string content_url(const PassContext& ctx, std::string_view id, std::string_view file);

// Stamps the request with this studio's clock and posts it. `status`, when given, receives the
// answer's status (0 when none came); `clock`, when given, the peer's clock as this exchange
// measured it; `timed_out` whether the request timed out.
Result<store::reconcile::ExchangeResponse> post_exchange(
    const PassContext& ctx, store::reconcile::ExchangeRequest& request, long* status = nullptr,
    store::reconcile::PeerClock* clock = nullptr, bool* timed_out = nullptr);

Status cancelled_if_stopped(const PassContext& ctx);

// Leaves out of the work the files the peer answered 404 for since the entry's ledger last
// changed, and remembers such an answer.
void drop_known_missing(const PassContext& ctx, store::content::Work& item);
void note_missing(const PassContext& ctx, const store::content::Work& item, std::string_view file);

}  // namespace voruduv_studio::reconcile_sync
