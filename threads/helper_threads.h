// Threads that help a tool's own thread through a large input. They take
// none of the signals that thread handles: a stop signal goes to the thread
// whose handler finishes the run, and a fault is the faulting thread's own.
#pragma once

#include <pthread.h>

#include <cstddef>

// The CPUs this process may run on besides the one it runs on.
size_t spare_cpus();

// Starts a helper running run(argument); false when the system gives no
// more threads.
bool start_helper(pthread_t& thread, void* (*run)(void*), void* argument = nullptr);
