#include "support/diagnostics.h"

#include <error.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "harness/harness.h"

namespace {

// A null answer to a request of zero bytes is no exhaustion: the process
// goes on and says nothing.
TEST(alloc_or_die, zero_bytes_is_not_a_failure) {
  const harness::child_result r = harness::run_in_child([] {
    free(alloc_or_die(0));
    free(realloc_or_die(alloc_or_die(8), 0));
    return 0;
  });
  EXPECT_TRUE(r.exited_with(0));
  EXPECT_EQ(r.err, "");
}

TEST(alloc_or_die, copies_are_independent_blocks) {
  char* s = strdup_or_die("quill");
  EXPECT_STREQ(s, "quill");
  const char data[3] = {'a', '\0', 'b'};
  auto* d = static_cast<char*>(memdup_or_die(data, sizeof data));
  EXPECT_NE(d, data);
  EXPECT_EQ(std::string(d, 3), std::string(data, 3));
  d = static_cast<char*>(realloc_or_die(d, 4096));
  EXPECT_EQ(std::string(d, 3), std::string(data, 3));
  free(d);
  free(s);
}

// A stream whose writes and close fail as a case asks, to reach every row
// of the result table of close_and_verify.
struct scripted_stream {
  int write_errno = 0;  // 0: writes succeed
  int close_errno = 0;  // 0: close succeeds
};

std::FILE* open_scripted(scripted_stream* script) {
  cookie_io_functions_t io{};
  io.write = [](void* cookie, const char*, size_t size) -> ssize_t {
    auto* s = static_cast<scripted_stream*>(cookie);
    if (s->write_errno == 0) return static_cast<ssize_t>(size);
    errno = s->write_errno;
    return -1;
  };
  io.close = [](void* cookie) -> int {
    auto* s = static_cast<scripted_stream*>(cookie);
    if (s->close_errno == 0) {
      // A call that succeeds may still leave errno changed.
      if (s->write_errno == 0) errno = EINTR;
      return 0;
    }
    errno = s->close_errno;
    return -1;
  };
  return fopencookie(script, "w", io);
}

TEST(close_and_verify, fails_when_output_was_lost_or_the_close_failed) {
  constexpr int unchanged = -1;
  struct {
    const char* name;
    bool set_error;  // error indicator set beforehand, with no output lost
    bool pending;
    int write_errno;
    int close_errno;
    int result;
    int errno_after;  // unchanged: the value before the call
  } const cases[] = {
      {"error indicator, clean close", true, false, 0, 0, EOF, 0},
      {"error indicator, clean close, pending", true, true, 0, 0, EOF, 0},
      {"error indicator, failed close", true, false, 0, EIO, EOF, EIO},
      {"error indicator, failed flush", true, true, ENOSPC, 0, EOF, ENOSPC},
      {"clean", false, false, 0, 0, 0, unchanged},
      {"clean with pending output", false, true, 0, 0, 0, unchanged},
      {"pending output lost", false, true, ENOSPC, 0, EOF, ENOSPC},
      {"pending output, close EBADF", false, true, 0, EBADF, EOF, EBADF},
      {"nothing pending, close EBADF", false, false, 0, EBADF, 0, EBADF},
      {"nothing pending, close EIO", false, false, 0, EIO, EOF, EIO},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    scripted_stream script{tc.write_errno, tc.close_errno};
    std::FILE* f = open_scripted(&script);
    ASSERT_NE(f, nullptr);
    if (tc.set_error) {
      // Reading a write-only stream sets its error indicator; no output
      // is involved.
      EXPECT_EQ(std::getc(f), EOF);
      ASSERT_NE(std::ferror(f), 0);
    }
    if (tc.pending) std::fputs("pending", f);
    errno = ERANGE;
    EXPECT_EQ(close_and_verify(f), tc.result);
    EXPECT_EQ(errno, tc.errno_after == unchanged ? ERANGE : tc.errno_after);
  }
}

// The same rows on real descriptors.
TEST(close_and_verify, descriptor_closed_under_the_stream) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "with pending output" : "with nothing written");
    std::FILE* f = std::fopen("/dev/null", "w");
    ASSERT_NE(f, nullptr);
    if (pending) std::fputs("x", f);
    ASSERT_EQ(close(fileno(f)), 0);
    errno = 0;
    EXPECT_EQ(close_and_verify(f), pending ? EOF : 0);
    EXPECT_EQ(errno, EBADF);
  }
}

TEST(close_and_verify, full_device) {
  std::FILE* f = std::fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("x", f);
  EXPECT_EQ(close_and_verify(f), EOF);
  EXPECT_EQ(errno, ENOSPC);
}

using child_stdout = harness::output_kind;

// Runs body in a forked child whose standard output is set up as asked
// and whose standard error is captured; the child ends with exit(body())
// and the exit hook registered, as a program does.
harness::child_result run_child(child_stdout out, const std::function<int()>& body) {
  return harness::run_in_child(
      [&] {
        atexit(finish_output_at_exit);
        return body();
      },
      {.output_mode = out, .run_exit_hooks = true});
}

TEST(finish_output_at_exit, turns_lost_output_into_write_error) {
  struct {
    const char* name;
    child_stdout out;
    int failure_status;
    std::function<int()> body;
    int exit_status;
    const char* err;
  } const cases[] = {
      {"output written", child_stdout::null_device, 1,
       [] { std::fputs("fine", stdout); return 0; }, 0, ""},
      {"the exit status is kept", child_stdout::null_device, 1,
       [] { std::fputs("fine", stdout); return 3; }, 3, ""},
      {"full device", child_stdout::full_device, 1,
       [] { std::fputs("lost", stdout); return 0; }, 1,
       "prog: write error: No space left on device\n"},
      {"full device, status 2", child_stdout::full_device, 2,
       [] { std::fputs("lost", stdout); return 0; }, 2,
       "prog: write error: No space left on device\n"},
      {"closed, output pending", child_stdout::closed, 1,
       [] { std::fputs("lost", stdout); return 0; }, 1,
       "prog: write error: Bad file descriptor\n"},
      {"closed, nothing written", child_stdout::closed, 1, [] { return 0; }, 0, ""},
      {"closed, nothing written, status kept", child_stdout::closed, 2, [] { return 4; }, 4, ""},
      // The error indicator alone: no system call failed at exit, so no
      // system text.
      {"error indicator", child_stdout::null_device, 1,
       [] {
         (void)std::getc(stdout);
         return 0;
       },
       1, "prog: write error\n"},
      // The exit that error() makes runs the hook too.
      {"exit through error()", child_stdout::full_device, 1,
       [] {
         std::fputs("lost", stdout);
         error(5, 0, "%s", "gave up");
         return 0;
       },
       1, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int failure_status = tc.failure_status;
    const auto& body = tc.body;
    const harness::child_result r = run_child(tc.out, [&] {
      failure_exit_status = failure_status;
      return body();
    });
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_status, tc.exit_status);
    if (tc.err != nullptr) {
      EXPECT_EQ(r.err, tc.err);
    } else {
      EXPECT_EQ(r.err.rfind("prog: gave up\nprog: write error", 0), 0u) << r.err;
    }
  }
}

TEST(finish_output_at_exit, unwritable_standard_error_fails_silently) {
  const harness::child_result r = run_child(child_stdout::null_device, [] {
    dup2(open("/dev/full", O_WRONLY), 2);
    std::fputs("lost", stderr);
    failure_exit_status = 2;
    return 0;
  });
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "");
}

TEST(die_memory_exhausted, reports_and_exits_with_the_failure_status) {
  for (int status : {1, 2}) {
    const harness::child_result r = run_child(child_stdout::null_device, [status]() -> int {
      failure_exit_status = status;
      die_memory_exhausted();
    });
    EXPECT_EQ(r.exit_status, status);
    EXPECT_EQ(r.err, "prog: memory exhausted\n");
  }
  // A status of 0 would let error() return; the process must end anyway.
  const harness::child_result r = run_child(child_stdout::null_device, []() -> int {
    failure_exit_status = 0;
    die_memory_exhausted();
  });
  EXPECT_EQ(r.term_signal, SIGABRT);
  EXPECT_EQ(r.err, "prog: memory exhausted\n");
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif

TEST(die_memory_exhausted, a_failed_allocation_ends_the_process) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer stops the process on a failed allocation itself";
#endif
  const std::function<void()> allocations[] = {
      [] { (void)alloc_or_die(SIZE_MAX / 2); },
      [] { (void)realloc_or_die(nullptr, SIZE_MAX / 2); },
      [] { (void)memdup_or_die("", SIZE_MAX / 2); },
  };
  for (const auto& allocate : allocations) {
    const harness::child_result r = run_child(child_stdout::null_device, [&] {
      failure_exit_status = 2;
      allocate();
      return 0;
    });
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "prog: memory exhausted\n");
  }
}

// Diagnostics name the program by argv[0] exactly as invoked, directory
// part included: error() prints program_invocation_name, which the C
// library takes from argv[0] untouched.
TEST(program_name, error_prefix_is_argv0_of_this_process) {
  std::FILE* cmdline = std::fopen("/proc/self/cmdline", "r");
  ASSERT_NE(cmdline, nullptr);
  std::string argv0;
  for (int c; (c = std::getc(cmdline)) != EOF && c != '\0';) argv0.push_back(static_cast<char>(c));
  std::fclose(cmdline);
  EXPECT_EQ(argv0, program_invocation_name);

  harness::output_capture capture;
  error(0, 0, "%s", "message");
  EXPECT_EQ(capture.err(), argv0 + ": message\n");
}

TEST(program_name, test_program_diagnostics_start_with_argv0_as_given) {
  harness::run_spec invocation;
  invocation.program = harness::test_program();
  invocation.argv = {"some/dir/odd-name", "1", "-eq", "x"};
  const harness::run_result r = harness::run(invocation);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err.rfind("some/dir/odd-name: ", 0), 0u) << r.err;
}

TEST(program_name, install_program_diagnostics_start_with_argv0_as_given) {
  harness::run_spec invocation;
  invocation.program = harness::install_program();
  invocation.argv = {"./other name"};  // no operands: a usage error
  const harness::run_result r = harness::run(invocation);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.rfind("./other name: ", 0), 0u) << r.err;
}

TEST(start_program, sets_the_frame_up) {
  const harness::child_result r = run_child(child_stdout::closed, [] {
    start_program("my/argv0", 2);
    if (std::strcmp(invoked_name, "my/argv0") != 0) return 10;
    if (failure_exit_status != 2) return 11;
    if (std::strcmp(textdomain(nullptr), "quillset") != 0) return 12;
    // The hook is registered: output lost on the closed stdout shows.
    std::fputs("lost", stdout);
    return 0;
  });
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "prog: write error: Bad file descriptor\n");
}

}  // namespace
