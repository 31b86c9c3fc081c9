#pragma once

#include <string_view>

namespace voruduv_studio::callsign {

// The embedded "callsign-wordlists.json" document, as text.
std::string_view wordlists_document();

}  // namespace voruduv_studio::callsign
