#pragma once

#include <cstdint>

namespace voruduv_studio::testing {

// A TCP port on 127.0.0.1 that was free a moment ago (the kernel's pick for port 0).
uint16_t free_port();

}  // namespace voruduv_studio::testing
