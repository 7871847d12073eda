// libheap_peak.so: preload it to learn the peak of a process's heap. Every
// allocation call is passed on to the C library and counted by its usable
// size; at exit the peak in bytes goes to the file named by HEAP_PEAK_OUT,
// or to standard error.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

using malloc_fn = void* (*)(size_t);
using free_fn = void (*)(void*);
using calloc_fn = void* (*)(size_t, size_t);
using realloc_fn = void* (*)(void*, size_t);
using memalign_fn = void* (*)(size_t, size_t);
using posix_memalign_fn = int (*)(void**, size_t, size_t);

malloc_fn real_malloc;
free_fn real_free;
calloc_fn real_calloc;
realloc_fn real_realloc;
memalign_fn real_memalign;
memalign_fn real_aligned_alloc;
posix_memalign_fn real_posix_memalign;

size_t current;
size_t peak;

// dlsym may allocate before the real functions are known; those few
// requests are served from here and never given back.
alignas(std::max_align_t) char boot[8192];
size_t boot_used;
bool resolving;

bool from_boot(const void* p) { return p >= boot && p < boot + sizeof boot; }

void* boot_alloc(size_t n) {
  size_t step = (n + 15) & ~size_t{15};
  if (boot_used + step > sizeof boot) return nullptr;
  void* p = boot + boot_used;
  boot_used += step;
  return p;
}

template <class F>
void find(F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void resolve() {
  if (real_malloc || resolving) return;
  resolving = true;
  find(real_free, "free");
  find(real_calloc, "calloc");
  find(real_realloc, "realloc");
  find(real_memalign, "memalign");
  find(real_aligned_alloc, "aligned_alloc");
  find(real_posix_memalign, "posix_memalign");
  find(real_malloc, "malloc");
  resolving = false;
}

void* counted(void* p) {
  if (p) {
    current += malloc_usable_size(p);
    if (current > peak) peak = current;
  }
  return p;
}

void uncount(void* p) {
  if (p && !from_boot(p)) current -= malloc_usable_size(p);
}

void put_peak(int fd) {
  char text[32];
  auto r = std::to_chars(text, text + sizeof text - 1, peak);
  *r.ptr++ = '\n';
  [[maybe_unused]] auto ignored = write(fd, text, static_cast<size_t>(r.ptr - text));
}

[[gnu::destructor]] void report() {
  const char* path = std::getenv("HEAP_PEAK_OUT");
  if (!path) {
    [[maybe_unused]] auto ignored = write(2, "heap peak: ", 11);
    put_peak(2);
    return;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  put_peak(fd);
  close(fd);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  resolve();
  if (!real_malloc) return boot_alloc(n);
  return counted(real_malloc(n));
}

void free(void* p) {
  if (!p || from_boot(p)) return;
  resolve();
  uncount(p);
  real_free(p);
}

void* calloc(size_t count, size_t size) {
  resolve();
  if (!real_calloc) {
    void* p = boot_alloc(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
  }
  return counted(real_calloc(count, size));
}

void* realloc(void* p, size_t n) {
  resolve();
  if (from_boot(p)) {
    void* q = malloc(n);
    size_t left = static_cast<size_t>(boot + sizeof boot - static_cast<char*>(p));
    if (q) std::memcpy(q, p, n < left ? n : left);
    return q;
  }
  uncount(p);
  return counted(real_realloc(p, n));
}

void* memalign(size_t alignment, size_t n) {
  resolve();
  return counted(real_memalign(alignment, n));
}

void* aligned_alloc(size_t alignment, size_t n) {
  resolve();
  return counted(real_aligned_alloc(alignment, n));
}

int posix_memalign(void** out, size_t alignment, size_t n) {
  resolve();
  int err = real_posix_memalign(out, alignment, n);
  if (err == 0) counted(*out);
  return err;
}

}  // extern "C"
