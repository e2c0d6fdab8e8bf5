// Special files copied by their data into a regular file with holes asked
// for: a device's seek answers say nothing about holes, so the copy must
// read it to its end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "copy_test_support.h"

namespace {

using copy_engine_tests::copy_result;
using copy_engine_tests::copy_test;
using copy_engine_tests::install_record;
using copy_engine_tests::run_in_child;

TEST_F(copy_test, empty_device_with_holes_always_gives_an_empty_copy) {
  struct stat st;
  if (stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/null";
  for (sparse_policy policy : {holes_never, holes_if_sparse, holes_always}) {
    SCOPED_TRACE(policy);
    copy_options o = install_record();
    o.sparse_mode = policy;
    // A copy that never ends is killed; the child then reports no status.
    copy_engine_tests::child_result c = run_in_child(false, [&] {
      alarm(10);
      copy_result r = copy_engine_tests::copy_now("/dev/null", "dst", o);
      std::fputs(r.err.c_str(), stderr);
      return r.ok ? 0 : 1;
    });
    EXPECT_EQ(c.exit_status, 0) << "the copy did not finish";
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(read_file("dst"), "");
    unlink(path("dst").c_str());
  }
}

}  // namespace
