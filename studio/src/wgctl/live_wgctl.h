#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "wgctl/wgctl.h"

namespace voruduv_studio::wgctl {

// Runs the `wg` tool (found through PATH) as a child per operation, with an argument vector and a
// time limit. In advisory mode the two changing operations only log what they would run.
// The output of "wg show … dump" holds the interface's private key and is never logged.
class LiveWgCtl final : public WgCtl {
 public:
  static constexpr std::chrono::seconds kTimeLimit{10};

  LiveWgCtl(std::string interface, bool advisory)
      : interface_(std::move(interface)), advisory_(advisory) {}

  Result<std::string> studio_pubkey() override;
  Result<std::vector<WgPeer>> peers() override;
  Status add_peer(std::string_view public_key, std::string_view allowed_ip,
                  uint16_t keepalive) override;
  Status remove_peer(std::string_view public_key) override;

  const std::string& interface() const { return interface_; }
  bool advisory() const { return advisory_; }

 private:
  const std::string interface_;
  const bool advisory_;
};

// The peers of a "wg show <if> dump" text: the first line (the interface) is skipped, lines with
// fewer than four tab-separated fields are ignored, field 3 holds the allowed ranges.
std::vector<WgPeer> parse_dump(std::string_view dump);

}  // namespace voruduv_studio::wgctl
