#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace voruduv_studio::wgctl {

// One peer of the interface as the tool reports it.
struct WgPeer {
  std::string public_key;
  std::vector<std::string> allowed_ips;
};

// The studio's only way to read and change its WireGuard interface. Shared between threads; the
// implementations keep no mutable state. Every failure is returned, never logged here.
class WgCtl {
 public:
  virtual ~WgCtl() = default;

  virtual Result<std::string> studio_pubkey() = 0;
  virtual Result<std::vector<WgPeer>> peers() = 0;
  virtual Status add_peer(std::string_view public_key, std::string_view allowed_ip,
                          uint16_t keepalive) = 0;
  virtual Status remove_peer(std::string_view public_key) = 0;
};

// The managed state of both servers: absent in LAN-only mode.
using WgCtlState = std::shared_ptr<WgCtl>;

}  // namespace voruduv_studio::wgctl
