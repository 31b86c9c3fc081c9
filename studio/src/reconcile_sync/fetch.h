#pragma once

#include "reconcile_sync/pass.h"
#include "store/content.h"
#include "utils/error.h"

// The content plane of a pass: tier files, sidecars and hand files whole, audio streamed into a
// partial file and resumed by range.
namespace voruduv_studio::reconcile_sync {

// The content and audio steps of a pass. `listing` holds the files the peer said it has; none for
// a peer that does not list them. Each file is kept as it lands.
Status fetch_content_for_remote_entries(const PassContext& ctx,
                                        const store::content::PeerFiles* listing);
Status fetch_t0_for_full_replicas(const PassContext& ctx,
                                  const store::content::PeerFiles* listing);

}  // namespace voruduv_studio::reconcile_sync
