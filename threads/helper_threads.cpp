/*
 * Counts CPUs left for helpers, and starts each helper with the caller's signal mask changed only
 * around its creation.
 */
#include "helper_threads.h"

#include <sched.h>

#include <csignal>
#include <initializer_list>

size_t spare_cpus() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  // Four usable CPUs give 3, one gives 0, as does a failed query.
  if (sched_getaffinity(0, sizeof usable, &usable) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&usable)) - 1;
}

// A new thread starts with the signals held that its creator holds.
bool start_helper(pthread_t& thread, void* (*run)(void*), void* argument) {
  sigset_t held;
  sigset_t before;
  sigfillset(&held);
  // A blocked fault would kill the process without reaching its handler.
  for (const int fault : {SIGBUS, SIGSEGV, SIGFPE, SIGILL}) sigdelset(&held, fault);
  pthread_sigmask(SIG_BLOCK, &held, &before);
  const bool started = pthread_create(&thread, nullptr, run, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}
