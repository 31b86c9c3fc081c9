/*
 * Turns process signals into an orderly stop: the studio runs on a second thread while the caller
 * waits in sigwait, which needs these signals blocked beforehand.
 */
#include "boot/serve.h"

#include <future>

#include <pthread.h>
#include <signal.h>

namespace voruduv_studio::boot {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status serve_until_stopped(RunningStudio& studio) {
  pthread_t waiter = pthread_self();
  auto ran = std::async(std::launch::async, [&studio, waiter] {
    Status result = studio.run();
    // Wakes the signal wait below when the servers stopped on their own.
    pthread_kill(waiter, SIGUSR1);
    return result;
  });
  sigset_t set = stop_signals();
  int received = 0;
  sigwait(&set, &received);
  // When the servers ended by themselves, run has already released them and this finds none left
  // to stop.
  studio.stop();
  return ran.get();
}

}  // namespace voruduv_studio::boot
