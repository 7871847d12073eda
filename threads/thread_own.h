// What each thread of a run keeps for itself. Only a signal handler needs
// such state: it runs on the thread that faulted, and can ask no one else.
#pragma once

#include <csetjmp>

// Where a bus error on this thread goes, or null for none.
sigjmp_buf*& this_threads_fault_return();
