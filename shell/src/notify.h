#pragma once

#include <cstdint>
#include <string>

namespace voruduv_shell::notify {

// Shows a desktop notification through the freedesktop notification service on the session
// bus, in place of the one numbered `replaces` when that is not 0, and returns its number (0
// when none was shown). Blocks for at most a few seconds; failures (no bus, no service) are
// logged at debug.
uint32_t send(const std::string& summary, const std::string& body, uint32_t replaces = 0);

// Withdraws a notification that `send` showed.
void withdraw(uint32_t id);

}  // namespace voruduv_shell::notify
