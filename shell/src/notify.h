#pragma once

#include <string>

namespace voruduv_shell::notify {

// Shows a desktop notification through the freedesktop notification service on the session
// bus. Blocks for at most a few seconds; failures (no bus, no service) are logged at debug.
void send(const std::string& summary, const std::string& body);

}  // namespace voruduv_shell::notify
