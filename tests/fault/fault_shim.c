// Fault-injection shim for the fault sweep and the race tests, loaded with
// LD_PRELOAD into one of our programs. It never links into them.
//
// Environment:
//   QS_FAULT_TARGET  path of the program to act in; other programs that
//                    load the shim (a shell run as strip, say) leave it
//                    inert. Unset: act in every process.
//   QS_FAULT_CALL    family of calls to fail (see family_names below)
//   QS_FAULT_NTH     which call of that family fails, counted from 1
//   QS_FAULT_ERRNO   EIO, ENOSPC, EACCES, EINTR, ... or a number; or
//                    "short" for a read or write that moves only half the
//                    bytes it was asked for
//   QS_FAULT_ALSO    a second fault, FAMILY:NTH:ERROR (an errno name), for
//                    failures in the recovery from the first
//   QS_FAULT_REPORT  file to append the outcome to: the injected fault,
//                    the number of calls of each family, and every
//                    descriptor left open at exit that was not open at start
//   QS_HOOK_CALL, QS_HOOK_PATH, QS_HOOK_NTH, QS_HOOK_RUN
//                    after the QS_HOOK_NTH-th (default first) successful
//                    call of family QS_HOOK_CALL whose file-name argument
//                    is exactly QS_HOOK_PATH, run the shell command
//                    QS_HOOK_RUN once and wait for it; this makes a race
//                    between two calls of the program deterministic.
//                    A QS_HOOK_PATH of "*" matches every call of the
//                    family, those without a name too (fchdir, fchmod...);
//                    "*/NAME" matches every name whose last component is
//                    NAME ("NAME", "dir/NAME", "/abs/NAME").
//   QS_FAULT_RENAME_FLAGS  FLAG:ERROR[,FLAG:ERROR...]: every renameat2
//                    whose flags include FLAG (EXCHANGE, NOREPLACE or
//                    WHITEOUT) fails with ERROR, as on a file system that
//                    lacks the feature (EXCHANGE:EINVAL, say)
//   QS_FAULT_LINK_ERRNO  every link and linkat fails with this error, as
//                    for a file at its largest link count (EMLINK) or on a
//                    file system without hard links (EPERM, EXDEV...)
//
// A call relative to a directory descriptor belongs to the family of its
// plain form (openat to open, mkdirat to mkdir, renameat2 to rename...),
// and is hooked by its name argument as written, relative or not; an
// empty name (AT_EMPTY_PATH) is hooked as "".
//
// Counters live in memory shared with forked children, so the N-th call
// is one call of the whole process tree. Only the public entry points are
// interposed: calls the C library makes internally (stdio, locale files)
// are neither counted nor failed.
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define FAMILIES(X)                                                                   \
  X(open) X(read) X(write) X(close) X(fstat) X(stat) X(lstat) X(fstatat) X(lseek)     \
  X(ftruncate) X(fchmod) X(chmod) X(fchmodat) X(fchown) X(chown) X(lchown)            \
  X(fchownat) X(rename) X(unlink) X(mkdir) X(utimensat) X(futimens) X(fork)           \
  X(waitpid) X(copy_file_range) X(fcntl) X(chdir) X(fchdir) X(opendir) X(link)        \
  X(symlink) X(readlink) X(pread) X(pwrite) DURABILITY_FAMILIES(X)

// The kernel's random bytes, and the calls that wait for data to reach
// the disk (fsync: fsync, fdatasync and syncfs).
#define DURABILITY_FAMILIES(X) X(getrandom) X(fsync) X(sync_file_range)

#define AS_ENUM(name) family_##name,
// family_count follows the last entry of the list, so it equals the number of families and serves
// as the array size and loop bound.
enum family { FAMILIES(AS_ENUM) family_count };
#define AS_NAME(name) #name,
static const char* const family_names[] = {FAMILIES(AS_NAME)};

// The part of the shim's data that stays common to a process and its forked children. The plain
// static variables below are copied by fork instead, which is enough for them because the
// constructor sets them before the program can fork.
struct shared_state {
  unsigned long calls[family_count];
  // Set by fail_now for an errno fault and by shortened for a short transfer. The second fault,
  // from QS_FAULT_ALSO, does not set it.
  int injected;                 // the fault was delivered
  // Counts only calls that succeeded and whose name matched, unlike calls, which counts every call
  // of a family.
  unsigned long hook_matches;   // matching calls seen for the hook
  int hook_done;
};

static struct shared_state* state;  // null: inert
// Here and in the two variables like it, -1 equals no enum value, so an unset or unknown family
// name switches that feature off without a further flag.
static int fault_family = -1;
static unsigned long fault_nth;
static int fault_errno;
static int also_family = -1;
static unsigned long also_nth;
static int also_errno;
static int fault_short;
static int hook_family = -1;
static const char* hook_path;
static const char* hook_run;
static unsigned long hook_nth = 1;
static pid_t first_pid;
// Indexed by descriptor number. Descriptors from 1024 up are outside the array and are neither
// marked nor reported.
static char initial_fds[1024];  // 1: open when the program started

#define REAL(name) real_##name
// Declares one static function pointer per interposed name: DECLARE_REAL(int, close, (int))
// becomes static int (*real_close)(int). It starts out null, which RESOLVE takes to mean not
// looked up yet.
#define DECLARE_REAL(ret, name, params) static ret(*real_##name) params;
// RTLD_NEXT finds the next definition after this library in load order, so the wrapper reaches the
// real function and not itself. Each use of REAL needs an earlier RESOLVE of the same name, since
// a wrapper may run before the constructor has. The store goes through void** because ISO C
// defines no conversion from void* to a function pointer.
#define RESOLVE(name)                                                     \
  do {                                                                    \
    if (!real_##name) *(void**)(&real_##name) = dlsym(RTLD_NEXT, #name); \
  } while (0)

// The 64-suffixed names are entry points of their own, so each has its own pointer, though it
// shares a family with the plain form.
DECLARE_REAL(int, open, (const char*, int, ...))
DECLARE_REAL(int, open64, (const char*, int, ...))
DECLARE_REAL(int, openat, (int, const char*, int, ...))
DECLARE_REAL(int, openat64, (int, const char*, int, ...))
DECLARE_REAL(ssize_t, read, (int, void*, size_t))
DECLARE_REAL(ssize_t, write, (int, const void*, size_t))
DECLARE_REAL(int, close, (int))
DECLARE_REAL(int, fstat, (int, struct stat*))
DECLARE_REAL(int, fstat64, (int, struct stat64*))
DECLARE_REAL(int, stat, (const char*, struct stat*))
DECLARE_REAL(int, stat64, (const char*, struct stat64*))
DECLARE_REAL(int, lstat, (const char*, struct stat*))
DECLARE_REAL(int, lstat64, (const char*, struct stat64*))
DECLARE_REAL(int, fstatat, (int, const char*, struct stat*, int))
DECLARE_REAL(int, fstatat64, (int, const char*, struct stat64*, int))
DECLARE_REAL(off_t, lseek, (int, off_t, int))
DECLARE_REAL(off64_t, lseek64, (int, off64_t, int))
DECLARE_REAL(int, ftruncate, (int, off_t))
DECLARE_REAL(int, ftruncate64, (int, off64_t))
DECLARE_REAL(int, fchmod, (int, mode_t))
DECLARE_REAL(int, chmod, (const char*, mode_t))
DECLARE_REAL(int, fchmodat, (int, const char*, mode_t, int))
DECLARE_REAL(int, fchown, (int, uid_t, gid_t))
DECLARE_REAL(int, chown, (const char*, uid_t, gid_t))
DECLARE_REAL(int, lchown, (const char*, uid_t, gid_t))
DECLARE_REAL(int, fchownat, (int, const char*, uid_t, gid_t, int))
DECLARE_REAL(int, rename, (const char*, const char*))
DECLARE_REAL(int, renameat, (int, const char*, int, const char*))
DECLARE_REAL(int, renameat2, (int, const char*, int, const char*, unsigned))
DECLARE_REAL(int, unlink, (const char*))
DECLARE_REAL(int, unlinkat, (int, const char*, int))
DECLARE_REAL(int, mkdir, (const char*, mode_t))
DECLARE_REAL(int, mkdirat, (int, const char*, mode_t))
DECLARE_REAL(int, utimensat, (int, const char*, const struct timespec*, int))
DECLARE_REAL(int, futimens, (int, const struct timespec*))
DECLARE_REAL(pid_t, fork, (void))
DECLARE_REAL(pid_t, waitpid, (pid_t, int*, int))
DECLARE_REAL(ssize_t, copy_file_range, (int, off64_t*, int, off64_t*, size_t, unsigned))
DECLARE_REAL(int, fcntl, (int, int, ...))
DECLARE_REAL(int, fcntl64, (int, int, ...))
DECLARE_REAL(int, chdir, (const char*))
DECLARE_REAL(int, fchdir, (int))
DECLARE_REAL(DIR*, opendir, (const char*))
DECLARE_REAL(int, link, (const char*, const char*))
DECLARE_REAL(int, linkat, (int, const char*, int, const char*, int))
DECLARE_REAL(int, symlink, (const char*, const char*))
DECLARE_REAL(int, symlinkat, (const char*, int, const char*))
DECLARE_REAL(ssize_t, readlink, (const char*, char*, size_t))
DECLARE_REAL(ssize_t, readlinkat, (int, const char*, char*, size_t))
DECLARE_REAL(ssize_t, pread, (int, void*, size_t, off_t))
DECLARE_REAL(ssize_t, pread64, (int, void*, size_t, off64_t))
DECLARE_REAL(ssize_t, pwrite, (int, const void*, size_t, off_t))
DECLARE_REAL(ssize_t, pwrite64, (int, const void*, size_t, off64_t))

static int family_by_name(const char* name) {
  // getenv returns null for an unset variable, and its result is passed here directly, so null has
  // to mean no family.
  if (!name) return -1;
  for (int i = 0; i < family_count; i++)
    if (strcmp(family_names[i], name) == 0) return i;
  return -1;
}

// Turns a name from the table, matched exactly, into its value, and reads other text as a decimal
// number: "EIO" gives EIO, "5" gives 5.
static int errno_by_name(const char* text) {
  static const struct {
    const char* name;
    int value;
  } known[] = {{"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"EINTR", EINTR},
               {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EMFILE", EMFILE}, {"EROFS", EROFS},
               {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM}, {"EDQUOT", EDQUOT}, {"ESTALE", ESTALE},
               {"ENOSYS", ENOSYS}, {"EXDEV", EXDEV},   {"EOPNOTSUPP", EOPNOTSUPP}};
  for (size_t i = 0; i < sizeof known / sizeof known[0]; i++)
    if (strcmp(known[i].name, text) == 0) return known[i].value;
  return atoi(text);
}

// Appends one line through the real calls, so that reporting is neither counted nor failed by the
// shim. The file is opened and closed for each line, so no descriptor of the shim's own is open
// when shim_finish looks for leaks.
static void report_line(const char* line) {
  const char* file = getenv("QS_FAULT_REPORT");
  if (!file) return;
  RESOLVE(open);
  RESOLVE(write);
  RESOLVE(close);
  int fd = REAL(open)(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!REAL(write)(fd, line, strlen(line));
  REAL(close)(fd);
}

// Compares fully resolved paths: the kernel's link to the running executable against realpath of
// the target, so a target given as a relative path or through a symbolic link still matches. If
// either path can't be resolved the answer is no, and the shim stays inert.
static int program_is_target(void) {
  const char* target = getenv("QS_FAULT_TARGET");
  if (!target) return 1;
  char self[4096], wanted[4096];
  RESOLVE(readlink);
  ssize_t n = REAL(readlink)("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) return 0;
  // readlink writes no terminator, which is why one byte of the buffer was held back above.
  self[n] = '\0';
  if (!realpath(target, wanted)) return 0;
  return strcmp(self, wanted) == 0;
}

// Sets marks[n] to 1 for each open descriptor n below size, as listed by the kernel. It calls the
// real opendir without resolving it, so RESOLVE(opendir) must have run before; the constructor
// does that first. If the directory can't be opened, the marks stay all zero.
static void mark_open_descriptors(char* marks, size_t size, int skip) {
  memset(marks, 0, size);
  DIR* dir = REAL(opendir)("/proc/self/fd");
  if (!dir) return;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    int fd = atoi(entry->d_name);
    // The digit test drops "." and "..", for which atoi gives 0 and which would otherwise mark
    // descriptor 0 as open. The descriptor of this very scan is left out too, as it is closed
    // again below.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd == dirfd(dir) || fd == skip)
      continue;
    if ((size_t)fd < size) marks[fd] = 1;
  }
  closedir(dir);
}

// Runs when the library is loaded, before main. Both early returns leave state null, and then
// fail_now and after_call do nothing and the wrappers just pass their calls on.
__attribute__((constructor)) static void shim_start(void) {
  RESOLVE(opendir);
  if (!program_is_target()) return;
  // MAP_SHARED makes forked children update the same counters, and anonymous memory starts
  // zero-filled, so no field needs initialising.
  void* memory = mmap(NULL, sizeof(struct shared_state), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  state = memory;
  first_pid = getpid();
  fault_family = family_by_name(getenv("QS_FAULT_CALL"));
  const char* nth = getenv("QS_FAULT_NTH");
  // Counting starts at 1, so the 0 used when the variable is unset matches no call. The calls are
  // then only counted.
  fault_nth = nth ? strtoul(nth, NULL, 10) : 0;
  const char* err = getenv("QS_FAULT_ERRNO");
  if (err && strcmp(err, "short") == 0)
    fault_short = 1;
  else
    fault_errno = err ? errno_by_name(err) : EIO;
  const char* also = getenv("QS_FAULT_ALSO");
  if (also) {
    char family[64], error_name[32];
    // All three fields must parse, or also_family stays -1 and there is no second fault.
    // "unlink:2:EACCES" makes the second unlink fail with EACCES. The widths 63 and 31 leave room
    // for the terminator in each array.
    if (sscanf(also, "%63[^:]:%lu:%31s", family, &also_nth, error_name) == 3) {
      also_family = family_by_name(family);
      also_errno = errno_by_name(error_name);
    }
  }
  hook_family = family_by_name(getenv("QS_HOOK_CALL"));
  hook_path = getenv("QS_HOOK_PATH");
  hook_run = getenv("QS_HOOK_RUN");
  const char* hn = getenv("QS_HOOK_NTH");
  if (hn) hook_nth = strtoul(hn, NULL, 10);
  // Descriptors inherited from the parent are marked here, so they are not reported as leaks at
  // exit.
  mark_open_descriptors(initial_fds, sizeof initial_fds, -1);
}

// At the end of a normal exit of the first process, after the program's
// own exit hooks have closed its streams.
__attribute__((destructor)) static void shim_finish(void) {
  // A forked child that exits normally runs this destructor as well, with inherited copies of
  // state and first_pid. The pid test leaves the report to the first process, whose totals include
  // what its children have counted so far.
  if (!state || getpid() != first_pid) return;
  // Needed when QS_FAULT_TARGET is unset, because program_is_target then returns before it
  // resolves readlink.
  RESOLVE(readlink);
  char line[640];
  // Writes a line such as "fault write 3 EIO injected". The last word is "not-reached" when the
  // family had fewer than fault_nth calls, and also when a short fault met a call it could not
  // shorten.
  if (fault_family >= 0) {
    snprintf(line, sizeof line, "fault %s %lu %s %s\n", family_names[fault_family], fault_nth,
             fault_short ? "short" : strerrorname_np(fault_errno),
             state->injected ? "injected" : "not-reached");
    report_line(line);
  }
  for (int i = 0; i < family_count; i++) {
    if (state->calls[i] == 0) continue;
    snprintf(line, sizeof line, "calls %s %lu\n", family_names[i], state->calls[i]);
    report_line(line);
  }
  char now[sizeof initial_fds];
  mark_open_descriptors(now, sizeof now, -1);
  for (size_t fd = 0; fd < sizeof now; fd++) {
    // A leak is a number open now that was not open at the start: with 0, 1 and 2 open at the
    // start and 0, 1, 2 and 5 now, only 5 is reported.
    if (!now[fd] || initial_fds[fd]) continue;
    char proc_name[64], target[400];
    snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%zu", fd);
    ssize_t n = REAL(readlink)(proc_name, target, sizeof target - 1);
    // If the link can't be read, the line carries the number with an empty target.
    target[n < 0 ? 0 : n] = '\0';
    snprintf(line, sizeof line, "leak %zu %s\n", fd, target);
    report_line(line);
  }
  // Marks a complete report. A process killed by a signal or ended by _exit runs no destructors
  // and so leaves no such line.
  report_line("exit\n");
}

// Counts the call; true when this one is to fail (errno set then). For a
// short transfer the caller shortens the count instead.
static int fail_now(enum family f) {
  // Returns 0 to let the call through, 1 to fail it and 2 to shorten it. An inert shim leaves
  // before it counts.
  if (!state) return 0;
  // The atomic add gives each call in the process tree its own number, so two processes calling at
  // once can't both be the N-th.
  unsigned long n = __atomic_add_fetch(&state->calls[f], 1, __ATOMIC_SEQ_CST);
  // Tested first, so it wins when both faults name the same call. It uses the same per-family
  // counter: with write:4 here and a main fault on write 3, two writes in a row fail.
  if ((int)f == also_family && n == also_nth) {
    errno = also_errno;
    return 1;
  }
  if ((int)f != fault_family || n != fault_nth) return 0;
  // injected is not set yet, because only the caller knows whether its count can be halved.
  // Wrappers without a byte count test for 1 alone, so for them a short fault changes nothing.
  if (fault_short) return 2;
  __atomic_store_n(&state->injected, 1, __ATOMIC_SEQ_CST);
  errno = fault_errno;
  return 1;
}

static int hook_matches(const char* path) {
  if (strcmp(hook_path, "*") == 0) return 1;
  if (!path) return 0;
  if (strncmp(hook_path, "*/", 2) != 0) return strcmp(path, hook_path) == 0;
  const char* last = strrchr(path, '/');
  return strcmp(last ? last + 1 : path, hook_path + 2) == 0;
}

// Called by the wrappers once the real call has returned, so the command runs between that call
// and whatever the program does next. Failed calls, injected or real, don't count towards
// hook_nth.
static void after_call(enum family f, const char* path, int succeeded) {
  if (!state || !succeeded || (int)f != hook_family || !hook_path || !hook_run) return;
  if (state->hook_done) return;
  if (!hook_matches(path)) return;
  if (++state->hook_matches != hook_nth) return;
  // Set before the fork, so the hook is spent even if the fork fails, and later matches do not run
  // it again.
  state->hook_done = 1;
  // The fork and the wait may change errno; it is put back at the end so that the program sees the
  // value its own call left.
  int saved = errno;
  // The real fork and waitpid are used so that the shim's own child doesn't shift the program's
  // fork and waitpid counts.
  RESOLVE(fork);
  RESOLVE(waitpid);
  pid_t child = REAL(fork)();
  if (child == 0) {
    // If the exec fails, _exit ends the child without running exit handlers or flushing stdio
    // buffers copied from the program.
    execl("/bin/sh", "sh", "-c", hook_run, (char*)NULL);
    _exit(127);
  }
  if (child > 0) {
    int status;
    // A signal handler can interrupt the wait. Without the retry the program would go on while the
    // command was still running, and the order the hook is there to fix would be lost.
    while (REAL(waitpid)(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  errno = saved;
}

// Halves the count, rounding down: 4096 becomes 2048 and 9 becomes 4. Counts of 0 and 1 stay as
// they are, since half of 1 is 0 and a read returning 0 would look like end of file; the fault is
// then not recorded as injected.
static size_t shortened(size_t count) {
  if (count < 2) return count;
  __atomic_store_n(&state->injected, 1, __ATOMIC_SEQ_CST);
  return count / 2;
}

// The caller passes a mode only with O_CREAT or O_TMPFILE, and reading an argument that was not
// passed is undefined. O_TMPFILE is compared as a whole mask because on Linux it includes the
// O_DIRECTORY bit, so a plain O_DIRECTORY open would pass a simple bit test.
static mode_t creation_mode(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

// An injected failure returns before the real call, so nothing is created or truncated. The mode
// is always passed on, as 0 when the caller gave none; the real function ignores it in that case.
#define OPEN_WRAPPER(name)                                   \
  int name(const char* path, int flags, ...) {               \
    va_list ap;                                              \
    va_start(ap, flags);                                     \
    mode_t mode = creation_mode(flags, ap);                  \
    va_end(ap);                                              \
    RESOLVE(name);                                           \
    if (fail_now(family_open) == 1) return -1;               \
    int r = REAL(name)(path, flags, mode);                   \
    after_call(family_open, path, r >= 0);                   \
    return r;                                                \
  }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                 \
  int name(int dirfd, const char* path, int flags, ...) {    \
    va_list ap;                                              \
    va_start(ap, flags);                                     \
    mode_t mode = creation_mode(flags, ap);                  \
    va_end(ap);                                              \
    RESOLVE(name);                                           \
    if (fail_now(family_open) == 1) return -1;               \
    int r = REAL(name)(dirfd, path, flags, mode);            \
    after_call(family_open, path, r >= 0);                   \
    return r;                                                \
  }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

ssize_t read(int fd, void* buffer, size_t count) {
  // The real read runs with the reduced count, so the buffer, the file offset and the return value
  // agree as in a genuine short read. There is no after_call here, so a hook on this family never
  // runs.
  RESOLVE(read);
  int how = fail_now(family_read);
  if (how == 1) return -1;
  if (how == 2) count = shortened(count);
  return REAL(read)(fd, buffer, count);
}

// Works as read does: a short fault on a 100-byte write really writes 50 bytes and returns at most
// 50, leaving the caller to write the rest.
ssize_t write(int fd, const void* buffer, size_t count) {
  RESOLVE(write);
  int how = fail_now(family_write);
  if (how == 1) return -1;
  if (how == 2) count = shortened(count);
  return REAL(write)(fd, buffer, count);
}

// The family is a separate parameter because pread64 counts as pread and pwrite64 as pwrite. The
// buffer type differs as well, being const for the writes.
#define POSITIONED_WRAPPER(name, fam, buffer_type, offset_type)                   \
  ssize_t name(int fd, buffer_type buffer, size_t count, offset_type offset) {     \
    RESOLVE(name);                                                                 \
    int how = fail_now(family_##fam);                                              \
    if (how == 1) return -1;                                                       \
    if (how == 2) count = shortened(count);                                        \
    return REAL(name)(fd, buffer, count, offset);                                  \
  }
POSITIONED_WRAPPER(pread, pread, void*, off_t)
POSITIONED_WRAPPER(pread64, pread, void*, off64_t)
POSITIONED_WRAPPER(pwrite, pwrite, const void*, off_t)
POSITIONED_WRAPPER(pwrite64, pwrite, const void*, off64_t)

ssize_t copy_file_range(int in, off64_t* in_off, int out, off64_t* out_off, size_t count,
                        unsigned flags) {
  // Only the count is changed; the offset pointers go through untouched, so the kernel advances
  // them by what was really copied.
  RESOLVE(copy_file_range);
  int how = fail_now(family_copy_file_range);
  if (how == 1) return -1;
  if (how == 2) count = shortened(count);
  return REAL(copy_file_range)(in, in_off, out, out_off, count, flags);
}

// Calls whose only twist is the failure, with or without a name to hook.
#define SIMPLE_WRAPPER(ret, name, fam, params, args)  \
  ret name params {                                   \
    RESOLVE(name);                                    \
    if (fail_now(family_##fam) == 1) return (ret)-1;  \
    return REAL(name) args;                           \
  }
// The path argument picks which parameter the hook compares: the old name for rename and link, the
// new name for symlink. Success is taken to be a result of 0, so a call that returns a length or a
// descriptor does not fit this wrapper.
#define NAMED_WRAPPER(ret, name, fam, path, params, args) \
  ret name params {                                       \
    RESOLVE(name);                                        \
    if (fail_now(family_##fam) == 1) return (ret)-1;      \
    ret r = REAL(name) args;                              \
    after_call(family_##fam, path, r == 0);               \
    return r;                                             \
  }

// A call on a descriptor that may still be hooked (with the name "*").
#define DESCRIPTOR_WRAPPER(name, fam, params, args) \
  int name params {                                 \
    RESOLVE(name);                                  \
    if (fail_now(family_##fam) == 1) return -1;     \
    int r = REAL(name) args;                        \
    after_call(family_##fam, NULL, r == 0);         \
    return r;                                       \
  }

// Linux releases the descriptor even when close reports a failure.
int close(int fd) {
  RESOLVE(close);
  int fail = fail_now(family_close);
  int injected = errno;
  int r = REAL(close)(fd);
  if (fail == 1) {
    errno = injected;
    return -1;
  }
  return r;
}
SIMPLE_WRAPPER(int, fstat, fstat, (int fd, struct stat* st), (fd, st))
SIMPLE_WRAPPER(int, fstat64, fstat, (int fd, struct stat64* st), (fd, st))
NAMED_WRAPPER(int, stat, stat, path, (const char* path, struct stat* st), (path, st))
NAMED_WRAPPER(int, stat64, stat, path, (const char* path, struct stat64* st), (path, st))
NAMED_WRAPPER(int, lstat, lstat, path, (const char* path, struct stat* st), (path, st))
NAMED_WRAPPER(int, lstat64, lstat, path, (const char* path, struct stat64* st), (path, st))
NAMED_WRAPPER(int, fstatat, fstatat, path, (int d, const char* path, struct stat* st, int f),
              (d, path, st, f))
NAMED_WRAPPER(int, fstatat64, fstatat, path,
              (int d, const char* path, struct stat64* st, int f), (d, path, st, f))
SIMPLE_WRAPPER(off_t, lseek, lseek, (int fd, off_t off, int whence), (fd, off, whence))
SIMPLE_WRAPPER(off64_t, lseek64, lseek, (int fd, off64_t off, int whence), (fd, off, whence))
SIMPLE_WRAPPER(int, ftruncate, ftruncate, (int fd, off_t length), (fd, length))
SIMPLE_WRAPPER(int, ftruncate64, ftruncate, (int fd, off64_t length), (fd, length))
DESCRIPTOR_WRAPPER(fchmod, fchmod, (int fd, mode_t mode), (fd, mode))
NAMED_WRAPPER(int, chmod, chmod, path, (const char* path, mode_t mode), (path, mode))
NAMED_WRAPPER(int, fchmodat, fchmodat, path, (int d, const char* path, mode_t mode, int f),
              (d, path, mode, f))
DESCRIPTOR_WRAPPER(fchown, fchown, (int fd, uid_t u, gid_t g), (fd, u, g))
NAMED_WRAPPER(int, chown, chown, path, (const char* path, uid_t u, gid_t g), (path, u, g))
NAMED_WRAPPER(int, lchown, lchown, path, (const char* path, uid_t u, gid_t g), (path, u, g))
NAMED_WRAPPER(int, fchownat, fchownat, path, (int d, const char* path, uid_t u, gid_t g, int f),
              (d, path, u, g, f))
NAMED_WRAPPER(int, rename, rename, from, (const char* from, const char* to), (from, to))
NAMED_WRAPPER(int, renameat, rename, from, (int fd, const char* from, int to_fd, const char* to),
              (fd, from, to_fd, to))
NAMED_WRAPPER(int, unlink, unlink, path, (const char* path), (path))
NAMED_WRAPPER(int, unlinkat, unlink, path, (int fd, const char* path, int flags), (fd, path, flags))
NAMED_WRAPPER(int, mkdir, mkdir, path, (const char* path, mode_t mode), (path, mode))
NAMED_WRAPPER(int, mkdirat, mkdir, path, (int fd, const char* path, mode_t mode), (fd, path, mode))
NAMED_WRAPPER(int, utimensat, utimensat, path,
              (int d, const char* path, const struct timespec t[2], int f), (d, path, t, f))
DESCRIPTOR_WRAPPER(futimens, futimens, (int fd, const struct timespec t[2]), (fd, t))
SIMPLE_WRAPPER(pid_t, fork, fork, (void), ())
SIMPLE_WRAPPER(pid_t, waitpid, waitpid, (pid_t pid, int* status, int options),
               (pid, status, options))
NAMED_WRAPPER(int, chdir, chdir, path, (const char* path), (path))
DESCRIPTOR_WRAPPER(fchdir, fchdir, (int fd), (fd))
NAMED_WRAPPER(int, symlink, symlink, to, (const char* target, const char* to), (target, to))
NAMED_WRAPPER(int, symlinkat, symlink, to, (const char* target, int fd, const char* to),
              (target, fd, to))
SIMPLE_WRAPPER(ssize_t, readlink, readlink, (const char* path, char* buffer, size_t size),
               (path, buffer, size))
SIMPLE_WRAPPER(ssize_t, readlinkat, readlink,
               (int fd, const char* path, char* buffer, size_t size), (fd, path, buffer, size))

DIR* opendir(const char* path) {
  RESOLVE(opendir);
  if (fail_now(family_opendir) == 1) return NULL;
  DIR* dir = REAL(opendir)(path);
  after_call(family_opendir, path, dir != NULL);
  return dir;
}

#define FCNTL_WRAPPER(name)                          \
  int name(int fd, int command, ...) {               \
    va_list ap;                                      \
    va_start(ap, command);                           \
    void* argument = va_arg(ap, void*);              \
    va_end(ap);                                      \
    RESOLVE(name);                                   \
    if (fail_now(family_fcntl) == 1) return -1;      \
    return REAL(name)(fd, command, argument);        \
  }
FCNTL_WRAPPER(fcntl)
FCNTL_WRAPPER(fcntl64)

// --- Features a file system lacks: renameat2 refused by flag, hard links
// refused. Every such call fails, not the N-th: the calls are still
// counted in their families and may be hooked.

#define RENAME_FLAG_FAULTS 4
static struct {
  unsigned flag;
  int error;
} rename_flag_faults[RENAME_FLAG_FAULTS];
static int rename_flag_fault_count;
static int link_fault_errno;

// The errors these faults stand for that errno_by_name does not know.
static int feature_errno_by_name(const char* text) {
  if (strcmp(text, "EMLINK") == 0) return EMLINK;
  if (strcmp(text, "EINVAL") == 0) return EINVAL;
  if (strcmp(text, "EBUSY") == 0) return EBUSY;
  return errno_by_name(text);
}

__attribute__((constructor)) static void feature_faults_start(void) {
  if (!program_is_target()) return;
  const char* link_error = getenv("QS_FAULT_LINK_ERRNO");
  if (link_error) link_fault_errno = feature_errno_by_name(link_error);
  const char* list = getenv("QS_FAULT_RENAME_FLAGS");
  while (list && *list && rename_flag_fault_count < RENAME_FLAG_FAULTS) {
    char flag[16], error_name[32];
    int used = 0;
    if (sscanf(list, "%15[A-Z]:%31[A-Z0-9]%n", flag, error_name, &used) != 2) break;
    unsigned value = strcmp(flag, "EXCHANGE") == 0    ? RENAME_EXCHANGE
                     : strcmp(flag, "NOREPLACE") == 0 ? RENAME_NOREPLACE
                     : strcmp(flag, "WHITEOUT") == 0  ? RENAME_WHITEOUT
                                                      : 0;
    if (value != 0) {
      rename_flag_faults[rename_flag_fault_count].flag = value;
      rename_flag_faults[rename_flag_fault_count].error = feature_errno_by_name(error_name);
      rename_flag_fault_count++;
    }
    list += used;
    if (*list == ',') list++;
  }
}

static int rename_flags_refused(unsigned flags) {
  for (int i = 0; i < rename_flag_fault_count; i++) {
    if (flags & rename_flag_faults[i].flag) {
      errno = rename_flag_faults[i].error;
      return 1;
    }
  }
  return 0;
}

static int link_refused(void) {
  if (!link_fault_errno) return 0;
  errno = link_fault_errno;
  return 1;
}

int renameat2(int fd, const char* from, int to_fd, const char* to, unsigned flags) {
  RESOLVE(renameat2);
  if (fail_now(family_rename) == 1 || rename_flags_refused(flags)) return -1;
  int r = REAL(renameat2)(fd, from, to_fd, to, flags);
  after_call(family_rename, from, r == 0);
  return r;
}

int link(const char* from, const char* to) {
  RESOLVE(link);
  if (fail_now(family_link) == 1 || link_refused()) return -1;
  int r = REAL(link)(from, to);
  after_call(family_link, from, r == 0);
  return r;
}

int linkat(int fd, const char* from, int to_fd, const char* to, int flags) {
  RESOLVE(linkat);
  if (fail_now(family_link) == 1 || link_refused()) return -1;
  int r = REAL(linkat)(fd, from, to_fd, to, flags);
  after_call(family_link, from, r == 0);
  return r;
}

// Randomness and durability: failures only, never hooked.
DECLARE_REAL(ssize_t, getrandom, (void*, size_t, unsigned))
DECLARE_REAL(int, fsync, (int))
DECLARE_REAL(int, fdatasync, (int))
DECLARE_REAL(int, syncfs, (int))
DECLARE_REAL(int, sync_file_range, (int, off64_t, off64_t, unsigned))
SIMPLE_WRAPPER(ssize_t, getrandom, getrandom, (void* buffer, size_t count, unsigned flags),
               (buffer, count, flags))
SIMPLE_WRAPPER(int, fsync, fsync, (int fd), (fd))
SIMPLE_WRAPPER(int, fdatasync, fsync, (int fd), (fd))
SIMPLE_WRAPPER(int, syncfs, fsync, (int fd), (fd))
SIMPLE_WRAPPER(int, sync_file_range, sync_file_range,
               (int fd, off64_t offset, off64_t count, unsigned flags), (fd, offset, count, flags))
