// voruduv-shell: the studio in-process behind a desktop window.
#include "startup.h"
#include "utils/malloc_arenas.h"

int main(int argc, char** argv) {
  voruduv_studio::utils::cap_malloc_arenas();
  return voruduv_shell::startup::main_entry(argc, argv);
}
