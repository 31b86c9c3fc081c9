#pragma once

#include <cstdint>
#include <string>

namespace voruduv_shell::notify {

// How the notification service should treat a notification: a critical one stays until it is
// withdrawn or dismissed.
enum class Urgency : unsigned char { kLow = 0, kNormal = 1, kCritical = 2 };

// Shows a desktop notification through the freedesktop notification service on the session
// bus, in place of the one numbered `replaces` when that is not 0, and returns its number (0
// when none was shown). Blocks for at most a few seconds; failures (no bus, no service) are
// logged at debug.
uint32_t send(const std::string& summary, const std::string& body, uint32_t replaces = 0,
              Urgency urgency = Urgency::kNormal);

// Withdraws a notification that `send` showed.
void withdraw(uint32_t id);

}  // namespace voruduv_shell::notify
