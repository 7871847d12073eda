// Chunks of an input that helper threads work on while the thread that
// started them takes the chunks in their order. One producer thread cuts
// the input into chunks, each in a slot of a ring; workers take the chunks
// as they come and work on them; the thread that started the run waits for
// each chunk in turn, writes what its worker made of it and redoes in order
// whatever the worker gave up, then lets the slot go for a later chunk.
//
// The ring knows nothing of what a chunk holds: each tool keeps its chunks'
// contents in arrays of its own, indexed by slot. Every thread of either
// tool is started here, holding off the signals that the tool's own thread
// handles.
#pragma once

#include <pthread.h>

#include <array>
#include <cstddef>
#include <cstdint>

class ordered_chunks {
 public:
  static constexpr size_t most_workers = 8;
  static constexpr size_t most_slots = 2 * most_workers;

  struct roles {
    // On the producer thread: cuts the input into chunks, in order, each
    // once wait_for_slot gives it its slot, then calls producing_over.
    void (*produce)();
    // On a worker, or on the thread that waits for it: works on the chunk
    // in a slot. worker tells the threads apart, for what each keeps of its
    // own: 0 to most_workers - 1 for the workers, most_workers for the
    // thread that waits.
    void (*work)(size_t slot, size_t worker);
  };

  // Starts workers (at most most_workers) and the producer, with slots in
  // the ring (at most most_slots). False when not even one worker and the
  // producer can be started, or a producer of an earlier run may still be
  // running: then nothing runs.
  bool start(size_t workers, size_t slots, roles how);

  // ---- the producer

  // Waits until chunk n has a free slot; false when the run is stopping.
  bool wait_for_slot(uint64_t n);
  // Chunk n, the next, is in its slot.
  void give();
  // No chunk comes after those given.
  void producing_over();

  // ---- the thread that takes the chunks in order

  // What the waiting thread does with a chunk no worker has taken yet.
  enum class untaken { work_here, leave_unworked };
  // Waits for chunk n to be given and worked on; false when the producer
  // stopped before it. A chunk that no worker has taken by then is worked
  // on here, as are later ones that stand untaken whenever a chunk is done
  // while a worker is still on chunk n; or, with leave_unworked, a chunk
  // given and untaken when the thread comes to it is claimed, so that no
  // worker takes it.
  bool wait_done(uint64_t n, untaken how);
  // Whether chunk n has been given; never waits.
  bool given(uint64_t n);
  // The thread is done with chunk n, whose slot may take a later chunk.
  void release(uint64_t n);

  size_t slot_of(uint64_t n) const { return static_cast<size_t>(n % slots_); }
  // Whether chunk n, once done, was worked on by its worker or here.
  bool worked(uint64_t n) const { return worked_[slot_of(n)]; }

  // Stops the workers and waits for them, and for the producer unless it
  // may be waiting on its input: a read that never returns. Once stopped
  // with the producer waited for, the ring can be started again.
  void stop(bool wait_for_producer);

 private:
  static void* run_worker(void* ring);
  static void* run_producer(void* ring);
  void work_on_next(bool claim_only, size_t worker);

  // Plain primitives that need no destructor: a producer may still wait in
  // a read when the run ends, and is left there. A guard with a destructor
  // would bring in the C++ runtime's exception support.
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t chunk_given_ = PTHREAD_COND_INITIALIZER;
  pthread_cond_t chunk_done_ = PTHREAD_COND_INITIALIZER;
  pthread_cond_t slot_free_ = PTHREAD_COND_INITIALIZER;

  roles roles_{};
  size_t slots_ = most_slots;
  uint64_t given_ = 0;     // chunks given so far
  uint64_t taken_ = 0;     // of those, the ones taken by a worker or by the waiting thread
  uint64_t released_ = 0;  // of those, the ones the waiting thread is done with
  bool producing_over_ = false;
  // The waiting thread waits for a chunk not yet given, which only a new
  // chunk can end: the producer wakes it then, and at no other chunk.
  bool awaiting_given_ = false;
  bool producer_returned_ = false;
  bool stopping_ = false;
  std::array<bool, most_slots> done_{};
  std::array<bool, most_slots> worked_{};

  std::array<pthread_t, most_workers> workers_{};
  size_t worker_count_ = 0;
  size_t workers_running_ = 0;  // each worker's number, as it starts
  pthread_t producer_{};
  bool producer_started_ = false;
  bool producer_left_ = false;  // detached while it may still be reading; never started again
};
