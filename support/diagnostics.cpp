#include "support/diagnostics.h"

#include <error.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "quillset_config.h"
#include "support/i18n.h"

const char* invoked_name = nullptr;
int failure_exit_status = 1;

void start_program(const char* argv0, int failure_status) {
  invoked_name = argv0;
  setlocale(LC_ALL, "");
  bindtextdomain(QUILLSET_TEXT_DOMAIN, QUILLSET_LOCALEDIR);
  textdomain(QUILLSET_TEXT_DOMAIN);
  failure_exit_status = failure_status;
  atexit(finish_output_at_exit);
}

void die_memory_exhausted() {
  error(failure_exit_status, 0, "%s", _("memory exhausted"));
  abort();
}

void* alloc_or_die(std::size_t n) {
  void* p = malloc(n);
  if (p == nullptr && n != 0) die_memory_exhausted();
  return p;
}

void* realloc_or_die(void* p, std::size_t n) {
  void* q = realloc(p, n);
  if (q == nullptr && n != 0) die_memory_exhausted();
  return q;
}

void* memdup_or_die(const void* p, std::size_t n) {
  void* q = alloc_or_die(n);
  if (n != 0) memcpy(q, p, n);
  return q;
}

char* strdup_or_die(const char* s) {
  return static_cast<char*>(memdup_or_die(s, strlen(s) + 1));
}

int close_and_verify(std::FILE* stream) {
  const int saved_errno = errno;
  const bool pending = __fpending(stream) != 0;
  const bool had_error = ferror(stream) != 0;
  const bool close_failed = fclose(stream) != 0;

  if (had_error) {
    // No system call failed when only the indicator was set: say nothing
    // about a system error then.
    if (!close_failed) errno = 0;
    return EOF;
  }
  if (!close_failed) {
    // A successful close may still have touched errno on its way.
    errno = saved_errno;
    return 0;
  }
  // A stream that was never open and got no output is not a failure.
  if (!pending && errno == EBADF) return 0;
  return EOF;
}

void finish_output_at_exit() {
  if (close_and_verify(stdout) != 0) {
    error(0, errno, "%s", _("write error"));
    _exit(failure_exit_status);
  }
  if (close_and_verify(stderr) != 0) _exit(failure_exit_status);
}
