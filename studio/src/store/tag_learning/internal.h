#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "db/models.h"
#include "store/tag_learning/tag_learning.h"

// The derivations over a given list of entry rows (newest first), without the listing, so they
// can be driven from rows made in memory.
namespace voruduv_studio::store::tag_learning::internal {

std::vector<TagProposal> detect_proposals(std::span<const db::models::Entry> entries,
                                          const fs::path& data_root, uint64_t min_count);
std::vector<VocabMember> derive_vocabulary(std::span<const db::models::Entry> entries,
                                           const fs::path& data_root);
std::vector<TagProposalNew> proposed_tags(std::span<const db::models::Entry> entries,
                                          const std::vector<VocabMember>& vocabulary,
                                          const fs::path& data_root);

}  // namespace voruduv_studio::store::tag_learning::internal
