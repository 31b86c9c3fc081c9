// voruduv-shell: the studio in-process behind a desktop window.
#include "startup.h"

int main(int argc, char** argv) { return voruduv_shell::startup::main_entry(argc, argv); }
