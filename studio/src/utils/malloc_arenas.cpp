/*
 * Passes the arena limit to glibc through mallopt unless the environment already sets one.
 */
#include "utils/malloc_arenas.h"

#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace voruduv_studio::utils {

void cap_malloc_arenas() {
#ifdef __GLIBC__
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

}  // namespace voruduv_studio::utils
