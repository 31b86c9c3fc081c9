#pragma once

#include <cstddef>

#include "utils/channel.h"

namespace voruduv_studio::config {

// The live mDNS switch that the settings API sends to the mDNS control task.
enum class MdnsControl { kEnable, kDisable };

inline constexpr size_t kMdnsChannelCapacity = 8;

// The sender end, managed state of both servers; the task ends once every copy is gone.
using MdnsControlTx = utils::Channel<MdnsControl>::Sender;
using MdnsControlRx = utils::Channel<MdnsControl>::Receiver;

}  // namespace voruduv_studio::config
