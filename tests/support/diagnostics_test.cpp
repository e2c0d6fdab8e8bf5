#include "support/diagnostics.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "harness/harness.h"

namespace {

TEST(alloc_or_die, zero_bytes_is_not_a_failure) {
  void* p = alloc_or_die(0);
  free(p);  // null or a unique pointer; either way the call returned
  SUCCEED();
}

TEST(strdup_or_die, copies_the_text) {
  char* s = strdup_or_die("quill");
  EXPECT_STREQ(s, "quill");
  free(s);
}

// The result table of close_and_verify, row by row.
TEST(close_and_verify, error_indicator_without_close_failure_clears_errno) {
  FILE* f = fopen("/dev/null", "w");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fflush(f);
  // Set the error indicator without any failing call.
  f->_flags |= 0x20;  // _IO_ERR_SEEN
  ASSERT_NE(ferror(f), 0);
  errno = EIO;
  EXPECT_EQ(close_and_verify(f), EOF);
  EXPECT_EQ(errno, 0);
}

TEST(close_and_verify, clean_stream_succeeds_and_keeps_errno) {
  FILE* f = fopen("/dev/null", "w");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  errno = ERANGE;
  EXPECT_EQ(close_and_verify(f), 0);
  EXPECT_EQ(errno, ERANGE);
}

TEST(close_and_verify, pending_output_that_cannot_be_written_fails) {
  FILE* f = fopen("/dev/full", "w");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  EXPECT_EQ(close_and_verify(f), EOF);
  EXPECT_EQ(errno, ENOSPC);
}

}  // namespace
