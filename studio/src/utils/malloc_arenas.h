#pragma once

// The process's memory allocator, tuned once at start.
namespace voruduv_studio::utils {

// glibc's malloc gives each thread that allocates an arena of its own, up to eight a processor.
// The sync pass reads every ledger on short-lived worker threads while the servers' threads and
// the database connections they share keep long-lived blocks in those same arenas, so what the
// arenas hold grows pass after pass while the studio sits idle. Four arenas keep it flat.
inline constexpr int kMallocArenas = 4;

// Caps the arenas at kMallocArenas unless MALLOC_ARENA_MAX is set in the environment, which then
// decides. Call first thing in main, before any thread starts; nothing outside glibc.
void cap_malloc_arenas();

}  // namespace voruduv_studio::utils
