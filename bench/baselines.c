/* The smallest C programs that do what one install run does, each with
   nothing the task does not need. The first argument names the program:

     start                    setlocale, bindtextdomain, textdomain, atexit
     cfr SRC DST              copy_file_range until the source's size is done
     rw SRC DST               read/write loop with a 128 KiB aligned buffer
     data SRC DST             only the data parts of a sparse source
                              (SEEK_DATA/SEEK_HOLE), read and written
                              through the 128 KiB buffer; length by ftruncate
     files SRC... DIR         per file: open, create, read/write, fchmod, close
     install_files SRC... DIR  per file, the calls install makes:
                              stat both names, open and fstat both files,
                              copy_file_range, close both, one no-follow
                              change of mode by name
     atomic_files SRC... DIR  per file, a durable replacement by rename:
                              open and fstat the source, create a hidden
                              name (getrandom) in DIR with O_CREAT|O_EXCL,
                              copy_file_range, fchmod, start the write-back
                              (sync_file_range with SYNC_FILE_RANGE_WRITE),
                              close both; after every 256 files and at the
                              end one syncfs, then the batch's renames in
                              the order of the operands
     each K PROGRAM W1..WK SRC... DIR
                              runs PROGRAM W1..WK SRC DIR once per SRC, one
                              after the other, each to exit status 0
     dirs DIR...              per operand: mkdir 0755
     install_dirs DIR...      per operand, the calls install -d
                              makes: open the parent as a path, mkdirat,
                              open the new directory relative to it
                              without following a link, close the parent,
                              fstat the new directory, close it

   Every copy is created with mode 0600 and given 0755 at the end, as
   install does. Exit status 1 on any failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { buffer_size = 128 * 1024 };
static char* buffer;

static void at_exit_hook(void) {}

static void start_up(void) {
  setlocale(LC_ALL, "");
  bindtextdomain("quillset", "/usr/local/share/locale");
  textdomain("quillset");
  atexit(at_exit_hook);
}

static void fail(const char* what) {
  perror(what);
  exit(1);
}

static void open_pair(const char* src, const char* dst, int* in, int* out) {
  *in = open(src, O_RDONLY);
  if (*in < 0) fail(src);
  *out = open(dst, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (*out < 0) fail(dst);
}

static void finish_pair(int in, int out, const char* dst) {
  if (fchmod(out, 0755) != 0 || close(out) != 0) fail(dst);
  close(in);
}

static void write_all(int fd, const char* p, size_t n, const char* name) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) fail(name);
    p += w;
    n -= (size_t)w;
  }
}

/* Reads until a short read, which for a regular file is its end. */
static void read_write_loop(int in, int out, const char* src, const char* dst) {
  for (;;) {
    ssize_t n = read(in, buffer, buffer_size);
    if (n < 0) fail(src);
    if (n == 0) break;
    write_all(out, buffer, (size_t)n, dst);
    if (n < buffer_size) break;
  }
}

/* copy_file_range until size bytes are done. */
static void copy_range_whole(int in, int out, off_t size) {
  off_t done = 0;
  while (done < size) {
    ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)(size - done), 0);
    if (n <= 0) fail("copy_file_range");
    done += n;
  }
}

static void copy_cfr(const char* src, const char* dst) {
  int in, out;
  open_pair(src, dst, &in, &out);
  struct stat st;
  if (fstat(in, &st) != 0) fail(src);
  copy_range_whole(in, out, st.st_size);
  finish_pair(in, out, dst);
}

static void copy_rw(const char* src, const char* dst) {
  int in, out;
  open_pair(src, dst, &in, &out);
  read_write_loop(in, out, src, dst);
  finish_pair(in, out, dst);
}

static void copy_data(const char* src, const char* dst) {
  int in, out;
  open_pair(src, dst, &in, &out);
  struct stat st;
  if (fstat(in, &st) != 0) fail(src);
  off_t pos = 0;
  while (pos < st.st_size) {
    off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0) break; /* the rest is a hole */
    off_t hole = lseek(in, data, SEEK_HOLE);
    if (hole < 0) fail(src);
    for (off_t at = data; at < hole;) {
      size_t want = hole - at < buffer_size ? (size_t)(hole - at) : buffer_size;
      ssize_t n = pread(in, buffer, want, at);
      if (n <= 0) fail(src);
      if (pwrite(out, buffer, (size_t)n, at) != n) fail(dst);
      at += n;
    }
    pos = hole;
  }
  if (ftruncate(out, st.st_size) != 0) fail(dst);
  finish_pair(in, out, dst);
}

static const char* base_name(const char* name) {
  const char* slash = strrchr(name, '/');
  return slash ? slash + 1 : name;
}

// dst = dir + "/" + the last component of name.
static void join_into_directory(char* dst, size_t size, const char* dir, size_t dir_length,
                                const char* name) {
  const char* base = base_name(name);
  if (dir_length + strlen(base) + 2 > size) fail("name too long");
  memcpy(dst, dir, dir_length);
  dst[dir_length] = '/';
  strcpy(dst + dir_length + 1, base);
}

static void copy_files(int count, char** names) {
  const char* dir = names[count - 1];
  size_t dir_length = strlen(dir);
  for (int i = 0; i < count - 1; ++i) {
    char dst[4096];
    join_into_directory(dst, sizeof dst, dir, dir_length, names[i]);
    int in, out;
    open_pair(names[i], dst, &in, &out);
    read_write_loop(in, out, names[i], dst);
    finish_pair(in, out, dst);
  }
}

static void copy_files_like_install(int count, char** names) {
  const char* dir = names[count - 1];
  size_t dir_length = strlen(dir);
  for (int i = 0; i < count - 1; ++i) {
    char dst[4096];
    join_into_directory(dst, sizeof dst, dir, dir_length, names[i]);
    struct stat source_status, dest_status;
    if (stat(names[i], &source_status) != 0) fail(names[i]);
    if (stat(dst, &dest_status) == 0) fail("destination exists");
    int in, out;
    open_pair(names[i], dst, &in, &out);
    if (fstat(in, &source_status) != 0 || fstat(out, &dest_status) != 0) fail("fstat");
    copy_range_whole(in, out, source_status.st_size);
    if (close(out) != 0) fail(dst);
    close(in);
    if (syscall(452 /* fchmodat2 */, AT_FDCWD, dst, 0755, AT_SYMLINK_NOFOLLOW) != 0) fail(dst);
  }
}


enum { batch_size = 256 };

/* Waits once for the write-back of the batch, then renames its files
   into place in order. */
static void commit_batch(int dir_fd, char (*hidden)[32], char** names, int count) {
  if (count == 0) return;
  if (syncfs(dir_fd) != 0) fail("syncfs");
  for (int i = 0; i < count; ++i)
    if (renameat(dir_fd, hidden[i], dir_fd, base_name(names[i])) != 0) fail(names[i]);
}

/* Creates a fresh hidden name in dir_fd, random as install's are. */
static int create_hidden(int dir_fd, char name[32]) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) fail("getrandom");
    memcpy(name, ".install-", 9);
    for (int i = 0; i < 6; ++i) name[9 + i] = letters[bytes[i] % (sizeof letters - 1)];
    name[15] = '\0';
    int fd = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

static void copy_files_durably(int count, char** names) {
  const char* dir = names[count - 1];
  int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) fail(dir);
  static char hidden[batch_size][32];
  int first = 0, pending = 0;
  for (int i = 0; i < count - 1; ++i) {
    int in = open(names[i], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) fail(names[i]);
    int out = create_hidden(dir_fd, hidden[pending]);
    if (out < 0) fail(dir);
    copy_range_whole(in, out, st.st_size);
    if (fchmod(out, 0755) != 0) fail(hidden[pending]);
    if (sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) fail("sync_file_range");
    if (close(out) != 0) fail(hidden[pending]);
    close(in);
    if (++pending == batch_size) {
      commit_batch(dir_fd, hidden, names + first, pending);
      first = i + 1;
      pending = 0;
    }
  }
  commit_batch(dir_fd, hidden, names + first, pending);
  close(dir_fd);
}

/* argv: K PROGRAM W1..WK SRC... DIR */
static void run_each(int argc, char** argv) {
  int words = atoi(argv[0]);
  if (words < 0 || argc < words + 4) fail("each: too few arguments");
  char* child[words + 4];
  child[0] = argv[1];
  for (int w = 0; w < words; ++w) child[1 + w] = argv[2 + w];
  child[words + 2] = argv[argc - 1];
  child[words + 3] = NULL;
  for (int i = words + 2; i < argc - 1; ++i) {
    child[words + 1] = argv[i];
    pid_t pid;
    int status;
    if (posix_spawn(&pid, child[0], NULL, NULL, child, environ) != 0) fail(child[0]);
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "each: %s %s failed\n", child[0], argv[i]);
      exit(1);
    }
  }
}

static void make_dirs(int count, char** names) {
  for (int i = 0; i < count; ++i)
    if (mkdir(names[i], 0755) != 0) fail(names[i]);
}

static void make_dirs_like_install(int count, char** names) {
  for (int i = 0; i < count; ++i) {
    char* slash = strrchr(names[i], '/');
    if (slash == NULL) fail(names[i]);
    *slash = '\0';
    int parent = open(names[i], O_PATH | O_DIRECTORY | O_CLOEXEC);
    *slash = '/';
    const char* name = slash + 1;
    if (parent < 0 || mkdirat(parent, name, 0755) != 0) fail(names[i]);
    int fd = openat(parent, name,
                    O_RDONLY | O_NOCTTY | O_NONBLOCK | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || close(parent) != 0 || fstat(fd, &st) != 0 || close(fd) != 0) fail(names[i]);
  }
}

int main(int argc, char** argv) {
  start_up();
  umask(0);
  if (argc < 2) return 2;
  const char* what = argv[1];
  if (strcmp(what, "start") == 0) return 0;
  if (strcmp(what, "each") == 0 && argc >= 6) {
    run_each(argc - 2, argv + 2);
    return 0;
  }
  buffer = aligned_alloc(4096, buffer_size);
  if (buffer == NULL) fail("buffer");
  if (strcmp(what, "cfr") == 0 && argc == 4)
    copy_cfr(argv[2], argv[3]);
  else if (strcmp(what, "rw") == 0 && argc == 4)
    copy_rw(argv[2], argv[3]);
  else if (strcmp(what, "data") == 0 && argc == 4)
    copy_data(argv[2], argv[3]);
  else if (strcmp(what, "files") == 0 && argc >= 4)
    copy_files(argc - 2, argv + 2);
  else if (strcmp(what, "install_files") == 0 && argc >= 4)
    copy_files_like_install(argc - 2, argv + 2);
  else if (strcmp(what, "atomic_files") == 0 && argc >= 4)
    copy_files_durably(argc - 2, argv + 2);
  else if (strcmp(what, "dirs") == 0 && argc >= 3)
    make_dirs(argc - 2, argv + 2);
  else if (strcmp(what, "install_dirs") == 0 && argc >= 3)
    make_dirs_like_install(argc - 2, argv + 2);
  else
    return 2;
  return 0;
}
