#include "ordered_chunks.h"

#include <algorithm>

#include "helper_threads.h"

bool ordered_chunks::start(size_t workers, size_t slots, roles how) {
  if (producer_started_) return false;
  roles_ = how;
  slots_ = std::clamp(slots, size_t{1}, most_slots);
  given_ = taken_ = released_ = 0;
  workers_running_ = 0;
  producing_over_ = producer_returned_ = stopping_ = awaiting_given_ = false;
  done_ = {};
  worked_ = {};
  const size_t wanted = std::min(workers, most_workers);
  while (worker_count_ < wanted && start_helper(workers_[worker_count_], run_worker, this)) ++worker_count_;
  producer_started_ = worker_count_ > 0 && start_helper(producer_, run_producer, this);
  if (!producer_started_) stop(false);
  return producer_started_;
}

void* ordered_chunks::run_producer(void* ring) {
  auto& chunks = *static_cast<ordered_chunks*>(ring);
  chunks.roles_.produce();
  pthread_mutex_lock(&chunks.lock_);
  chunks.producer_returned_ = true;
  pthread_mutex_unlock(&chunks.lock_);
  return nullptr;
}

void* ordered_chunks::run_worker(void* ring) {
  auto& chunks = *static_cast<ordered_chunks*>(ring);
  pthread_mutex_lock(&chunks.lock_);
  const size_t worker = chunks.workers_running_++;
  for (;;) {
    while (!chunks.stopping_ && chunks.taken_ == chunks.given_)
      pthread_cond_wait(&chunks.chunk_given_, &chunks.lock_);
    if (chunks.stopping_) break;
    chunks.work_on_next(false, worker);
  }
  pthread_mutex_unlock(&chunks.lock_);
  return nullptr;
}

// With the lock held: takes the next chunk given and works on it, the lock
// let go meanwhile; or only claims it.
void ordered_chunks::work_on_next(bool claim_only, size_t worker) {
  const size_t slot = slot_of(taken_++);
  worked_[slot] = !claim_only;
  if (!claim_only) {
    pthread_mutex_unlock(&lock_);
    roles_.work(slot, worker);
    pthread_mutex_lock(&lock_);
  }
  done_[slot] = true;
  pthread_cond_broadcast(&chunk_done_);
}

bool ordered_chunks::wait_for_slot(uint64_t n) {
  pthread_mutex_lock(&lock_);
  while (!stopping_ && n - released_ >= slots_) pthread_cond_wait(&slot_free_, &lock_);
  const bool free = !stopping_;
  if (free) done_[slot_of(n)] = false;
  pthread_mutex_unlock(&lock_);
  return free;
}

void ordered_chunks::give() {
  pthread_mutex_lock(&lock_);
  ++given_;
  const bool awaited = awaiting_given_;
  awaiting_given_ = false;
  pthread_mutex_unlock(&lock_);
  pthread_cond_signal(&chunk_given_);
  if (awaited) pthread_cond_broadcast(&chunk_done_);
}

void ordered_chunks::producing_over() {
  pthread_mutex_lock(&lock_);
  producing_over_ = true;
  pthread_mutex_unlock(&lock_);
  pthread_cond_broadcast(&chunk_done_);
}

bool ordered_chunks::wait_done(uint64_t n, untaken how) {
  pthread_mutex_lock(&lock_);
  // A chunk left unworked is claimed only when it stands given and untaken
  // as the thread comes to it: one given while the thread waits goes to the
  // worker that wakes for it.
  const bool may_claim = n < given_ && taken_ == n;
  for (;;) {
    if (n < given_ && done_[slot_of(n)]) break;
    if (producing_over_ && n >= given_) break;
    if (taken_ < given_ && (how == untaken::work_here || (may_claim && taken_ == n))) {
      work_on_next(how == untaken::leave_unworked, most_workers);
    } else {
      awaiting_given_ = n >= given_;
      pthread_cond_wait(&chunk_done_, &lock_);
    }
  }
  const bool done = n < given_;
  pthread_mutex_unlock(&lock_);
  return done;
}

bool ordered_chunks::given(uint64_t n) {
  pthread_mutex_lock(&lock_);
  const bool is_given = n < given_;
  pthread_mutex_unlock(&lock_);
  return is_given;
}

void ordered_chunks::release(uint64_t n) {
  pthread_mutex_lock(&lock_);
  released_ = n + 1;
  pthread_mutex_unlock(&lock_);
  pthread_cond_signal(&slot_free_);
}

void ordered_chunks::stop(bool wait_for_producer) {
  pthread_mutex_lock(&lock_);
  stopping_ = true;
  const bool producer_done = producer_returned_;
  pthread_mutex_unlock(&lock_);
  pthread_cond_broadcast(&chunk_given_);
  pthread_cond_broadcast(&slot_free_);
  for (size_t i = 0; i < worker_count_; ++i) pthread_join(workers_[i], nullptr);
  worker_count_ = 0;
  if (!producer_started_ || producer_left_) return;
  if (wait_for_producer || producer_done) {
    pthread_join(producer_, nullptr);
    producer_started_ = false;
  } else {
    // Left to itself, so that no one joins it later, and a thread checker
    // does not take it for one forgotten once it returns.
    pthread_detach(producer_);
    producer_left_ = true;
  }
}
