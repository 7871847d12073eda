/*
 * Returns a reference, so a caller can set its own thread's pointer.
 */
#include "thread_own.h"

sigjmp_buf*& this_threads_fault_return() {
  static thread_local sigjmp_buf* fault_return = nullptr;
  return fault_return;
}
