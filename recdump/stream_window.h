// A guide file read from a pipe, held in a window that slides along it.
// The window is a range of address space set aside at the start, as large
// as any stream is likely to be, in which each byte sits at its offset in
// the stream: the walks read it as they read a mapped file, and every
// offset they print is the file's. Only the pages from the window's start
// to the bytes read so far take memory; those behind the walk are given
// back, and read no more.
//
// Bytes are read in as the walk asks for them, so memory is bounded by the
// largest record plus what is read ahead. The thread that cuts chunks and
// the thread that walks in order may both ask; reads are taken one at a
// time, and the bytes already in never move.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

class stream_window {
 public:
  // Sets the address space aside; false when the system gives none.
  bool open(int fd);

  // The bytes from the stream's start to those read so far, at their
  // offsets; those before forget_before's offset are gone.
  std::span<const uint8_t> bytes() const { return {start_, size_.load(std::memory_order_acquire)}; }

  // Reads on until the bytes up to end are in, or the stream ends; returns
  // whether they are in. A read that fails leaves its errno in error().
  bool hold_up_to(size_t end);
  bool ended() const { return ended_.load(std::memory_order_acquire); }
  int error() const { return error_.load(std::memory_order_acquire); }

  // Reads on until the stream ends, or fails.
  void hold_all() { hold_up_to(SIZE_MAX); }

  // The bytes before offset will not be read again: their pages go back.
  // Whole pages only, and in runs, so that it costs next to nothing per call.
  void forget_before(size_t offset);

 private:
  bool make_room(size_t end);

  int fd_ = -1;
  uint8_t* start_ = nullptr;
  size_t reserved_ = 0;
  size_t usable_to_ = 0;    // pages up to here may be written
  size_t forgotten_to_ = 0;  // pages before here are given back
  std::atomic<size_t> size_{0};
  std::atomic<bool> ended_{false};
  std::atomic<int> error_{0};
  std::mutex reading_;
};
