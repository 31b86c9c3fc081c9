#pragma once

#include <string>

namespace voruduv_shell::overlay {

// The capture overlay run in the shell's script world of every document the main window loads:
// the record button, its state sync and level ring, and the failure banner. Every text that
// comes from a command goes into the page as text, never as markup.
const std::string& script();

}  // namespace voruduv_shell::overlay
