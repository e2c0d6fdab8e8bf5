// Allocation-failure shim for the exhaustion sweep, loaded with LD_PRELOAD
// into one of our programs (never linked into them). It counts the calls
// of malloc, calloc, realloc and the aligned allocators and makes chosen
// ones fail with ENOMEM, as a system out of memory would.
//
// Environment:
//   QS_ALLOC_TARGET      path of the program to act in (its executable, or
//                        the name it was started under); other programs
//                        that load the shim stay uncounted. Unset: act in
//                        every process.
//   QS_ALLOC_FAIL_AT     number of the first call to fail, counted from 1
//                        from the shim's constructor on; 0 or unset: none
//   QS_ALLOC_FAIL_COUNT  how many calls fail from there on (default 1);
//                        0: that call and every later one (memory stays
//                        exhausted)
//   QS_ALLOC_REPORT      file kept up to date with the counts (layout in
//                        alloc_fault.h)
//   QS_ALLOC_TRACE       file to append a backtrace of each failed call to
//
// The shim also notes whether the first failed call was made inside the C
// library's user database (getpwnam, getgrnam), whose own handling of a
// failed allocation is out of the programs' reach.
//
// Under a memory checker that replaces the allocator, tell it to leave the
// shim's entry points alone (for one: --soname-synonyms=somalloc=
// nouserintercepts) and name the program in QS_ALLOC_TARGET.
//
// Calls the C library makes internally (setlocale, stdio buffers, the user
// database) go through the same entry points and are counted too. The
// counters live in memory shared with forked children, so the N-th call is
// one call of the whole process tree. Calls made before the constructor,
// and the shim's own, are passed through uncounted.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "alloc_fault.h"

typedef void* malloc_fn(size_t);
typedef void* calloc_fn(size_t, size_t);
typedef void* realloc_fn(void*, size_t);
typedef void free_fn(void*);
typedef void* memalign_fn(size_t, size_t);
typedef int posix_memalign_fn(void**, size_t, size_t);
typedef void* valloc_fn(size_t);

static malloc_fn* real_malloc;
static calloc_fn* real_calloc;
static realloc_fn* real_realloc;
static free_fn* real_free;
static memalign_fn* real_memalign;
static memalign_fn* real_aligned_alloc;
static posix_memalign_fn* real_posix_memalign;
static valloc_fn* real_valloc;
static valloc_fn* real_pvalloc;

// dlsym may allocate while the real functions are being looked up; those
// blocks come from here and are never released.
static _Alignas(max_align_t) unsigned char bootstrap_arena[16384];
static size_t bootstrap_used;
static int resolving;

static int in_shim;  // the shim's own work: pass through, count nothing
static int active;   // constructor ran and this is the target program
static uint64_t fail_at;
static uint64_t fail_count = 1;
static struct qs_alloc_report* report;
static struct qs_alloc_report anonymous_report;
static int trace_fd = -1;
static int user_db_depth;

static int in_bootstrap(const void* p) {
  const unsigned char* b = p;
  return b >= bootstrap_arena && b < bootstrap_arena + sizeof bootstrap_arena;
}

static void* bootstrap_alloc(size_t n) {
  size_t header = sizeof(max_align_t);
  size_t rounded = (n + header - 1) / header * header;
  if (rounded + header > sizeof bootstrap_arena - bootstrap_used) return NULL;
  unsigned char* block = bootstrap_arena + bootstrap_used;
  memcpy(block, &n, sizeof n);
  bootstrap_used += rounded + header;
  memset(block + header, 0, rounded);
  return block + header;
}

static size_t bootstrap_size(const void* p) {
  size_t n;
  memcpy(&n, (const unsigned char*)p - sizeof(max_align_t), sizeof n);
  return n;
}

static void resolve(void) {
  if (real_malloc != NULL || resolving) return;
  resolving = 1;
  real_calloc = (calloc_fn*)dlsym(RTLD_NEXT, "calloc");
  real_realloc = (realloc_fn*)dlsym(RTLD_NEXT, "realloc");
  real_free = (free_fn*)dlsym(RTLD_NEXT, "free");
  real_memalign = (memalign_fn*)dlsym(RTLD_NEXT, "memalign");
  real_aligned_alloc = (memalign_fn*)dlsym(RTLD_NEXT, "aligned_alloc");
  real_posix_memalign = (posix_memalign_fn*)dlsym(RTLD_NEXT, "posix_memalign");
  real_valloc = (valloc_fn*)dlsym(RTLD_NEXT, "valloc");
  real_pvalloc = (valloc_fn*)dlsym(RTLD_NEXT, "pvalloc");
  real_malloc = (malloc_fn*)dlsym(RTLD_NEXT, "malloc");
  resolving = 0;
}

static uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  if (text == NULL || *text == '\0') return fallback;
  return strtoull(text, NULL, 10);
}

// The target is recognised by its executable or by the name it was started
// under; the latter also finds it under an emulator that runs it.
static int is_target(void) {
  const char* target = getenv("QS_ALLOC_TARGET");
  if (target == NULL || *target == '\0') return 1;
  char wanted[PATH_MAX];
  if (realpath(target, wanted) == NULL) return 0;
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n >= 0) {
    self[n] = '\0';
    if (strcmp(self, wanted) == 0) return 1;
  }
  char invoked[PATH_MAX];
  return program_invocation_name != NULL && realpath(program_invocation_name, invoked) != NULL &&
         strcmp(invoked, wanted) == 0;
}

static struct qs_alloc_report* map_report(void) {
  const char* path = getenv("QS_ALLOC_REPORT");
  void* shared = MAP_FAILED;
  if (path != NULL && *path != '\0') {
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (ftruncate(fd, sizeof(struct qs_alloc_report)) == 0)
        shared = mmap(NULL, sizeof(struct qs_alloc_report), PROT_READ | PROT_WRITE, MAP_SHARED,
                      fd, 0);
      close(fd);
    }
  } else {
    shared = mmap(NULL, sizeof(struct qs_alloc_report), PROT_READ | PROT_WRITE,
                  MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  }
  return shared == MAP_FAILED ? &anonymous_report : shared;
}

__attribute__((constructor)) static void arm(void) {
  in_shim = 1;
  resolve();
  if (is_target()) {
    fail_at = env_number("QS_ALLOC_FAIL_AT", 0);
    fail_count = env_number("QS_ALLOC_FAIL_COUNT", 1);
    report = map_report();
    memset(report, 0, sizeof *report);
    report->magic = QS_ALLOC_REPORT_MAGIC;
    report->armed = 1;
    const char* trace = getenv("QS_ALLOC_TRACE");
    if (trace != NULL && *trace != '\0')
      trace_fd = open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    active = 1;
  }
  in_shim = 0;
}

static void trace_failure(const char* kind) {
  void* frames[32];
  int n = backtrace(frames, 32);
  static const char prefix[] = "failed ";
  if (write(trace_fd, prefix, sizeof prefix - 1) < 0 || write(trace_fd, kind, strlen(kind)) < 0 ||
      write(trace_fd, "\n", 1) < 0)
    return;
  backtrace_symbols_fd(frames, n, trace_fd);
}

// Counts one call and tells whether it must fail.
static int should_fail(const char* kind, size_t size) {
  if (!active || in_shim) return 0;
  in_shim = 1;
  uint64_t number = __atomic_add_fetch(&report->calls, 1, __ATOMIC_SEQ_CST);
  int fail = fail_at != 0 && number >= fail_at &&
             (fail_count == 0 || number - fail_at < fail_count);
  if (fail) {
    if (report->failed++ == 0) {
      report->first_failed = number;
      report->first_size = size;
      strncpy(report->first_kind, kind, sizeof report->first_kind - 1);
      report->first_in_user_db = user_db_depth > 0;
    }
    if (trace_fd >= 0) trace_failure(kind);
  }
  in_shim = 0;
  return fail;
}

void* malloc(size_t n) {
  resolve();
  if (real_malloc == NULL) return bootstrap_alloc(n);
  if (should_fail("malloc", n)) {
    errno = ENOMEM;
    return NULL;
  }
  return real_malloc(n);
}

void* calloc(size_t count, size_t size) {
  resolve();
  if (real_calloc == NULL) {
    size_t n;
    if (__builtin_mul_overflow(count, size, &n)) return NULL;
    return bootstrap_alloc(n);
  }
  if (should_fail("calloc", count * size)) {
    errno = ENOMEM;
    return NULL;
  }
  return real_calloc(count, size);
}

void* realloc(void* p, size_t n) {
  resolve();
  if (p != NULL && in_bootstrap(p)) {
    void* q = malloc(n);
    if (q != NULL) {
      size_t old = bootstrap_size(p);
      memcpy(q, p, old < n ? old : n);
    }
    return q;
  }
  if (real_realloc == NULL) return p == NULL ? bootstrap_alloc(n) : NULL;
  // Shrinking to nothing releases the block; a null result there is not
  // a failure the program could see, so it is never injected.
  if (!(p != NULL && n == 0) && should_fail("realloc", n)) {
    errno = ENOMEM;
    return NULL;
  }
  return real_realloc(p, n);
}

void free(void* p) {
  if (p == NULL || in_bootstrap(p)) return;
  resolve();
  if (real_free != NULL) real_free(p);
}

void* memalign(size_t alignment, size_t n) {
  resolve();
  if (should_fail("memalign", n)) {
    errno = ENOMEM;
    return NULL;
  }
  return real_memalign(alignment, n);
}

void* aligned_alloc(size_t alignment, size_t n) {
  resolve();
  if (should_fail("aligned_alloc", n)) {
    errno = ENOMEM;
    return NULL;
  }
  return real_aligned_alloc(alignment, n);
}

int posix_memalign(void** out, size_t alignment, size_t n) {
  resolve();
  if (should_fail("posix_memalign", n)) return ENOMEM;
  return real_posix_memalign(out, alignment, n);
}

void* valloc(size_t n) {
  resolve();
  if (should_fail("valloc", n)) {
    errno = ENOMEM;
    return NULL;
  }
  return real_valloc(n);
}

void* pvalloc(size_t n) {
  resolve();
  if (should_fail("pvalloc", n)) {
    errno = ENOMEM;
    return NULL;
  }
  return real_pvalloc(n);
}

// The user-database entry points the programs call, passed on unchanged.
#define USER_DB_CALL(type, name, params, args)          \
  type name params {                                     \
    static type(*real) params;                           \
    if (real == NULL) {                                  \
      in_shim = 1;                                       \
      real = (type(*) params)dlsym(RTLD_NEXT, #name);    \
      in_shim = 0;                                       \
    }                                                    \
    const uint64_t failed_before = report ? report->failed : 0; \
    ++user_db_depth;                                     \
    errno = 0;                                           \
    type result = real args;                             \
    --user_db_depth;                                     \
    if (result == NULL && errno == 0 && report != NULL &&  \
        report->failed != failed_before)                 \
      report->user_db_hid_failure = 1;                   \
    return result;                                       \
  }

USER_DB_CALL(struct passwd*, getpwnam, (const char* name), (name))
USER_DB_CALL(struct group*, getgrnam, (const char* name), (name))
USER_DB_CALL(struct passwd*, getpwuid, (uid_t id), (id))
USER_DB_CALL(struct group*, getgrgid, (gid_t id), (id))
