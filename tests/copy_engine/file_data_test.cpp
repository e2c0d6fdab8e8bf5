// Regular-file data transfer and the metadata routines, on real files.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "copy_engine/copy.h"
#include "copy_engine/file_data.h"
#include "copy_engine/file_data_calls.h"
#include "copy_engine/full_write.h"
#include "copy_engine/time_resolution.h"
#include "copy_test_support.h"
#include "harness/files.h"
#include "harness/harness.h"
#include "support/quote.h"

namespace {

using harness::mode_bits;

// The record as install fills it.
copy_options install_options() { return copy_engine_tests::install_record(); }

using stdio_capture = harness::output_capture;

// The tail error() prints after the program name.
std::string diagnostic(const std::string& message, int errnum = 0) {
  // With ENOSPC the text "writing 'x'" becomes ": writing 'x': No space left on device" and a
  // newline. An errnum of 0 adds no error text, which suits messages that carry no system error.
  std::string text = ": " + message;
  if (errnum != 0) text += std::string(": ") + std::strerror(errnum);
  return text + "\n";
}

// EXPECT_PRED2 takes a function of two arguments and prints both strings when it fails. Comparing
// the tail leaves the program name in front out of the expectation.
bool ends_with(const std::string& text, const std::string& tail) { return text.ends_with(tail); }

// What error() printed after the program name, or a bare newline when
// nothing was printed: one line for a child's report.
std::string message_line(const std::string& err) {
  // The result starts at the first colon and blank, so it has the same form as diagnostic() gives.
  // Non-empty text without that pair would make substr throw.
  return err.empty() ? "\n" : err.substr(err.find(": "));
}

// Random data is never all zero in a block, so the copy writes it all.
using harness::random_bytes;

// What one call of copy_regular_file gave back: its result, the flag it may have changed, and what
// it printed on each stream.
struct copy_outcome {
  bool ok;
  bool dest_is_new;
  std::string out, err;
};

// Runs copy_regular_file with its output captured. With a null status the source is looked up
// here; a caller passes another file's status to make the source look replaced. The flag
// dest_is_new goes in by value and its final state comes back in the outcome.
copy_outcome copy_file(const std::string& source, const std::string& dest,
                       const copy_options& options, bool dest_is_new = true,
                       const struct stat* status = nullptr, mode_t omitted = 0) {
  struct stat st{};
  if (status == nullptr) {
    // A source that cannot be looked up leaves an all-zero status, so the call below still gets a
    // valid pointer.
    if (stat(source.c_str(), &st) != 0) st = {};
    status = &st;
  }
  copy_outcome r{};
  r.dest_is_new = dest_is_new;
  // The capture begins after the lookup and right before the copy, so out and err hold what the
  // copy itself printed.
  stdio_capture capture;
  r.ok = copy_regular_file(source.c_str(), dest.c_str(), &options, status->st_mode & 0777,
                           omitted, &r.dest_is_new, status);
  r.out = capture.out();
  r.err = capture.err();
  return r;
}

// What body reported from a child (as the unprivileged user when asked),
// marked when the child did not end normally.
std::string in_child(bool unprivileged, const std::function<std::string()>& body) {
  // The returned string is what comes back from the child. Variables that body changes there stay
  // unchanged in the parent, so results have to be put into the report.
  const harness::child_result c = harness::report_from_child(body, {.unprivileged = unprivileged});
  // The mark makes a comparison with an expected report fail, while the text before it still shows
  // how far the child got.
  return c.exited_with(0) ? c.report : c.report + " [child died]";
}

// A failing ASSERT returns from this helper alone and the calling test goes on, though it is
// marked as failed.
void set_times(const std::string& name, timespec access, timespec modification) {
  timespec ts[2] = {access, modification};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), ts, 0), 0) << std::strerror(errno);
}

using harness::same_time;

// Gives each test a temporary directory and a known creation mask of 022, so that modes do not
// depend on the environment the tests were started from.
class file_data_test : public harness::temp_dir_test {
 protected:
  // The mask belongs to the whole process, so a test that changes it, as one below does with
  // umask(0), would otherwise pass its mask on to later tests.
  void TearDown() override {
    umask(saved_umask_);
    harness::temp_dir_test::TearDown();
  }
  // umask() returns the mask it replaces, so this one initializer both sets 022 and remembers the
  // old value.
  mode_t saved_umask_ = umask(022);
};

TEST_F(file_data_test, data_arrives_byte_exact_under_every_hole_policy) {
  // 1048576 random bytes, 65536 zeros, 100007 random bytes and 40000 zeros, 1254119 bytes in all.
  // The odd length of the third part makes the zero tail start off any block boundary.
  const std::string zeros_inside = random_bytes(1 << 20, 1) + std::string(65536, '\0') +
                                   random_bytes(100007, 2) + std::string(40000, '\0');
  const struct {
    const char* what;
    std::string data;
  } contents[] = {
      {"large random", random_bytes(5 * 1024 * 1024 + 12345, 3)},
      {"zero runs inside and at the end", zeros_inside},
      {"small", random_bytes(100, 4)},
      {"one byte", std::string(1, 'x')},
      {"one zero byte", std::string(1, '\0')},
  };
  for (sparse_policy policy : {holes_never, holes_if_sparse, holes_always}) {
    for (const auto& c : contents) {
      SCOPED_TRACE(std::string(c.what) + ", policy " + std::to_string(policy));
      write_file("src", c.data);
      copy_options o = install_options();
      o.sparse_mode = policy;
      copy_outcome r = copy_file(path("src"), path("dst"), o);
      EXPECT_TRUE(r.ok) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(read_file("dst") == c.data);
      EXPECT_EQ(stat_of("dst").st_size, static_cast<off_t>(c.data.size()));
      // The record asks for an explicit mode of 0600, which wins over the source's permission bits
      // that copy_file() passes along.
      EXPECT_EQ(mode_bits(stat_of("dst")), 0600u);
      // The length singles out the content with zero runs, as the others have 5255225, 100 and 1
      // bytes. The source was written in full, so fewer blocks in the copy mean that holes were
      // made.
      if (policy == holes_always && c.data.size() == zeros_inside.size()) {
        // The 64 KiB run and the zero tail became holes.
        EXPECT_LT(stat_of("dst").st_blocks, stat_of("src").st_blocks);
      }
      // The next round again claims that the destination is new, and a file left here would make
      // the copy fail with EEXIST.
      ASSERT_EQ(unlink(path("dst").c_str()), 0);
    }
  }
}

TEST_F(file_data_test, sparse_source_keeps_its_holes_and_its_length) {
  // 16777316 bytes, with data in two 4096-byte pieces: at the start and at 8 MiB.
  const off_t length = 16 * 1024 * 1024 + 100;  // ends inside a hole
  {
    int fd = open(path("src").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string a(4096, 'A'), b(4096, 'B');
    ASSERT_EQ(write(fd, a.data(), a.size()), 4096);
    ASSERT_EQ(lseek(fd, 8 * 1024 * 1024, SEEK_SET), 8 * 1024 * 1024);
    ASSERT_EQ(write(fd, b.data(), b.size()), 4096);
    // Extends the file without writing, so that everything after the second piece is a hole. A
    // copy that just skipped this hole and did not set the length would come out too short.
    ASSERT_EQ(ftruncate(fd, length), 0);
    close(fd);
  }
  // st_blocks counts units of 512 bytes. A file without holes would need at least 16777316 / 512 =
  // 32768 of them, so a smaller count proves that the source is sparse before the copy is judged.
  ASSERT_LT(stat_of("src").st_blocks, length / 512) << "the file system made no hole";
  const std::string data = read_file("src");

  copy_options o = install_options();
  copy_outcome r = copy_file(path("src"), path("sparse"), o);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(stat_of("sparse").st_size, length);
  EXPECT_EQ(copy_engine_tests::data_beyond_source(path("src"), path("sparse")), "");
  EXPECT_TRUE(read_file("sparse") == data);

  // The same source under holes_never has to be written out in full: at least 32768 units, yet the
  // same bytes when read.
  o.sparse_mode = holes_never;
  r = copy_file(path("src"), path("dense"), o);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(stat_of("dense").st_size, length);
  EXPECT_GE(stat_of("dense").st_blocks, length / 512);
  EXPECT_TRUE(read_file("dense") == data);
}

// Holes the block count does not show, or shows only in part, are kept by
// the engine's copy and by install's: a hole shorter than a block at the
// end, holes made up for by blocks reserved past the end, and a file that
// is only partly holes.
TEST_F(file_data_test, copy_has_no_data_where_its_source_has_none) {
  using copy_engine_tests::write_pieces;
  constexpr off_t mib = off_t{1} << 20;
  // One MiB of data and a hole of 101 bytes at the end. The data alone fills 2048 units of 512
  // bytes, which equals the size divided by 512, so comparing blocks with size shows no hole.
  ASSERT_NO_FATAL_FAILURE(write_pieces(path("extended"), mib + 101, {{0, random_bytes(mib, 5)}}));
  // Data lies from 256 to 512 KiB and from 1536 to 1792 KiB, so there are holes at the start, in
  // the middle and at the end.
  ASSERT_NO_FATAL_FAILURE(write_pieces(path("partly"), 2 * mib,
                                       {{mib / 4, random_bytes(mib / 4, 6)},
                                        {3 * mib / 2, random_bytes(mib / 4, 7)}}));
  // Three stretches of 64 KiB, of which the middle one is a hole.
  ASSERT_NO_FATAL_FAILURE(write_pieces(path("reserved"), 3 * 65536,
                                       {{0, random_bytes(65536, 8)},
                                        {2 * 65536, random_bytes(65536, 9)}}));
  std::vector<std::string> sources = {"extended", "partly"};
  const int fd = open(path("reserved").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Reserves 1 MiB past the end without changing the size. The block count then exceeds what the
  // 196608 bytes need, although the middle stretch is still a hole. A file system that refuses the
  // request drops this source from the list.
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 3 * 65536, mib) == 0) sources.push_back("reserved");
  close(fd);
  // Checks the premise of this case: if the block count gave the hole away, the source would no
  // longer test what it is meant to.
  ASSERT_GE(stat_of("extended").st_blocks, stat_of("extended").st_size / 512);

  for (const std::string& name : sources) {
    SCOPED_TRACE(name);
    const std::string source = path(name);
    copy_outcome r = copy_file(source, source + ".engine", install_options());
    EXPECT_TRUE(r.ok) << r.err;
    // The installed program copies the same source, so both copies are held to the same two
    // checks: equal bytes, and no data where the source has a hole.
    harness::run_result i =
        harness::run_program(harness::install_program(), {source, source + ".installed"});
    EXPECT_EQ(i.exit_status, 0) << i.err;
    for (const char* suffix : {".engine", ".installed"}) {
      SCOPED_TRACE(suffix);
      EXPECT_TRUE(read_file(name + suffix) == read_file(name));
      EXPECT_EQ(copy_engine_tests::data_beyond_source(source, source + suffix), "");
    }
  }
}

TEST_F(file_data_test, no_holes_are_sought_in_a_destination_that_is_no_regular_file) {
  // 73729 bytes, nearly all zero. A fifo cannot be seeked in, so zeros skipped as a hole would be
  // missing from what the reader gets.
  const std::string data = std::string(65536, '\0') + "x" + std::string(8192, '\0');
  write_file("src", data);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  std::string received;
  // Opening a fifo blocks until the other end is opened too, so the reader needs its own thread,
  // started before the copy.
  std::thread reader([&] {
    int fd = open(path("fifo").c_str(), O_RDONLY);
    char buf[4096];
    ssize_t n;
    // read() returns 0 once the copy has closed its end, and that ends the loop.
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
      received.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0) close(fd);
  });
  copy_options o = install_options();
  o.sparse_mode = holes_always;
  copy_outcome r = copy_file(path("src"), path("fifo"), o, /*dest_is_new=*/false);
  // The thread appends to received without a lock, so the string may be looked at only after the
  // join.
  reader.join();
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_FALSE(r.dest_is_new);
  EXPECT_TRUE(received == data) << "received " << received.size() << " bytes";
}

// Nor in a source that is no regular file: a device may answer every
// seek for data with 0, and must be read to its end instead.
TEST_F(file_data_test, no_holes_are_sought_in_a_source_that_is_no_regular_file) {
  struct stat st;
  if (stat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/null";
  const std::string dest = path("dst");
  for (sparse_policy policy : {holes_never, holes_if_sparse, holes_always}) {
    SCOPED_TRACE(policy);
    copy_options o = install_options();
    o.sparse_mode = policy;
    // A copy that never ends is killed; the child then reports no status.
    harness::child_result c = harness::run_in_child([&] {
      // The default action of SIGALRM ends the process, so a copy that reads without end costs ten
      // seconds instead of hanging the test run.
      alarm(10);
      copy_engine_tests::copy_result r = copy_engine_tests::copy_now("/dev/null", dest, o);
      // copy_now() hands its messages back as a string. Printing them to the child's stderr lets
      // the parent check them through c.err.
      std::fputs(r.err.c_str(), stderr);
      return r.ok ? 0 : 1;
    });
    EXPECT_EQ(c.exit_status, 0) << "the copy did not finish";
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(read_file("dst"), "");
    unlink(dest.c_str());
  }
}

TEST_F(file_data_test, empty_source_gives_empty_copy_with_final_mode) {
  // The source's 0755 differs from the 0600 expected below, which shows that the mode is set even
  // when there is no data to write.
  write_file("src", "", 0755);
  copy_outcome r = copy_file(path("src"), path("dst"), install_options());
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(stat_of("dst").st_size, 0);
  EXPECT_EQ(mode_bits(stat_of("dst")), 0600u);
}

// The source is a fifo, so the copy waits for data while the new file
// exists; a writer thread looks at the half-made copy meanwhile.
TEST_F(file_data_test, new_file_lends_group_and_others_nothing_before_its_mode_is_set) {
  // With an empty mask the mode seen during the copy is the one the copy asked for, with nothing
  // taken away by the process.
  umask(0);
  // With an explicit mode the source's 0777 is cut to 0777 & ~077 = 0700 at creation, and 0600 is
  // set at the end. Without one the file has the source's 0777 from the start.
  const struct {
    bool explicit_mode;
    mode_t while_copying;
    mode_t afterwards;
  } cases[] = {
      {true, 0700, 0600},
      {false, 0777, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.explicit_mode ? "explicit mode" : "no mode setting");
    unlink(path("fifo").c_str());
    unlink(path("dst").c_str());
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("fifo").c_str(), 0777), 0);
    mode_t seen = 0;  // stays 0 when the copy never appeared
    std::thread writer([&] {
      // Blocks until the copy has opened the fifo for reading.
      int fd = open(path("fifo").c_str(), O_WRONLY);
      if (fd < 0) return;
      (void)!write(fd, "hello", 5);
      struct stat st;
      // Polls about once a millisecond for up to 10000 rounds, then gives up, so a copy that fails
      // before creating its file does not hang the test.
      for (int i = 0; i < 10000; ++i) {
        if (stat(path("dst").c_str(), &st) == 0) {
          seen = st.st_mode & 07777;
          break;
        }
        usleep(1000);
      }
      // Closing gives the copy its end of file. Until then the copy keeps waiting for data, which
      // is what holds the new file in its half-made state while its mode is read.
      close(fd);
    });
    copy_options o = install_options();
    o.use_explicit_mode = c.explicit_mode;
    copy_outcome r = copy_file(path("fifo"), path("dst"), o);
    writer.join();
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(seen, c.while_copying);
    EXPECT_EQ(mode_bits(stat_of("dst")), c.afterwards);
    EXPECT_EQ(read_file("dst"), "hello");
  }
}

// Copies a 0777 file with all group and other bits withheld, under the
// given creation mask, and prints the copy's mode; for a death test, which
// runs it in a freshly started process.
[[noreturn]] void copy_withholding_under_mask(mode_t mask) {
  umask(mask);
  // mkdtemp() replaces the X characters in place, which is why the string must be writable; dir
  // then holds the real name.
  std::string dir = harness::temp_root() + "/quillset-mask.XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) _exit(2);
  const std::string src = std::string(dir) + "/src", dst = std::string(dir) + "/dst";
  int fd = open(src.c_str(), O_WRONLY | O_CREAT, 0600);
  // fchmod() ignores the creation mask, so the source has 0777 under every mask tested. Exit
  // status 2 tells a failed setup from a copy that went wrong.
  if (fd < 0 || write(fd, "data", 4) != 4 || fchmod(fd, 0777) != 0) _exit(2);
  close(fd);
  copy_options o = install_options();
  o.use_explicit_mode = false;
  struct stat st{};
  stat(src.c_str(), &st);
  bool is_new = true;
  // Withholding 077 creates the file with 0700. Afterwards the copy gives back 077 less the mask:
  // under 027 that is 050, hence 0750.
  bool ok = copy_regular_file(src.c_str(), dst.c_str(), &o, 0777, 077, &is_new, &st);
  stat(dst.c_str(), &st);
  // A death test matches its pattern against stderr, so the result is printed there. The semicolon
  // ends the mode, so the pattern cannot match just the first digits of a longer one.
  std::fprintf(stderr, "%s mode=%o;", ok ? "copied" : "failed",
               static_cast<unsigned>(st.st_mode & 07777));
  harness::remove_tree(dir);
  // Leaves without running the exit handlers and destructors of the test program.
  _exit(0);
}

// Bits withheld at creation come back only as far as the creation mask
// lets them. The mask is read once per process, hence a fresh process per
// mask.
TEST(withheld_permissions, come_back_within_the_creation_mask) {
  // The style is a global flag of the test library, so it is saved here and put back for the tests
  // that follow. The threadsafe style starts the test program anew for each EXPECT_EXIT instead of
  // only forking.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(copy_withholding_under_mask(027), ::testing::ExitedWithCode(0), "copied mode=750;");
  EXPECT_EXIT(copy_withholding_under_mask(077), ::testing::ExitedWithCode(0), "copied mode=700;");
  EXPECT_EXIT(copy_withholding_under_mask(0), ::testing::ExitedWithCode(0), "copied mode=777;");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(file_data_test, write_failure_is_reported_not_success) {
  // The source must not be empty: opening /dev/full succeeds, and it is the write that fails with
  // ENOSPC.
  write_file("src", "some data");
  copy_options o = install_options();
  o.remove_dest_first = false;
  // The device exists already and has to be opened as it stands, so it is not announced as new.
  copy_outcome r = copy_file(path("src"), "/dev/full", o, /*dest_is_new=*/false);
  EXPECT_FALSE(r.ok);
  EXPECT_PRED2(ends_with, r.err,
               diagnostic(std::string("writing ") + quote_arg("/dev/full"), ENOSPC));
}

// A close that fails may have lost what was written: the copy fails.
TEST_F(file_data_test, failed_close_of_the_copy_is_reported_not_success) {
  write_file("src", "some data");
  // file_data_system is a table of calls shared by the process. It is put back right after the
  // copy, before any check, so the later steps use the real close.
  const file_data_calls saved = file_data_system;
  // Static, because the replacement has no captures and could not reach a local variable. It is
  // therefore set to 0 separately, for when the test is repeated in one process.
  static int closes_failed;
  closes_failed = 0;
  file_data_system.close_file = [](int fd) {
    // The descriptor is really closed, so nothing leaks. errno is set after that, as close() may
    // change it.
    close(fd);
    ++closes_failed;
    errno = EIO;
    return -1;
  };
  copy_outcome r = copy_file(path("src"), path("dst"), install_options());
  file_data_system = saved;
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(closes_failed, 2);  // the copy's, then the source's
  const std::string dest_closing =
      diagnostic(std::string("closing ") + quote_arg(path("dst").c_str()), EIO);
  const std::string source_closing =
      diagnostic(std::string("closing ") + quote_arg(path("src").c_str()), EIO);
  // The search for the source's message starts where the destination's was found, so the two
  // messages must also come in this order.
  const std::size_t at = r.err.find(dest_closing);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(source_closing, at), std::string::npos) << r.err;
  EXPECT_EQ(read_file("dst"), "some data");
}

TEST_F(file_data_test, refusals_before_any_data_is_written) {
  write_file("src", "data");
  write_file("other", "other");
  write_file("existing", "keep me");
  // The link's target does not exist. Creating through the link would make it, so each round also
  // checks that "target" is absent.
  ASSERT_EQ(symlink(path("target").c_str(), path("dangling").c_str()), 0);
  const struct stat other = stat_of("other");
  const struct {
    const char* what;
    std::string source, dest;
    // Null means the source's own status. The status of "other" names a different file than the
    // one opened, which is how a source replaced between lookup and opening looks to the copy.
    const struct stat* status;
    std::string message;
    int errnum;
  } cases[] = {
      {"source replaced", path("src"), path("new"), &other,
       "skipping file " + std::string(quote_arg(path("src").c_str())) +
           ", as it was replaced while being copied",
       0},
      {"destination exists", path("src"), path("existing"), nullptr,
       "cannot create regular file " + std::string(quote_arg(path("existing").c_str())), EEXIST},
      {"destination is a dangling link", path("src"), path("dangling"), nullptr,
       "cannot create regular file " + std::string(quote_arg(path("dangling").c_str())), EEXIST},
      {"source missing", path("missing"), path("new"), &other,
       "cannot open " + std::string(quote_arg(path("missing").c_str())) + " for reading", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each destination is announced as new, even where something has that name already. The copy
    // must then refuse with EEXIST rather than write into what it finds.
    copy_outcome r = copy_file(c.source, c.dest, install_options(), true, c.status);
    EXPECT_FALSE(r.ok);
    EXPECT_PRED2(ends_with, r.err, diagnostic(c.message, c.errnum));
    EXPECT_FALSE(exists("new"));
    EXPECT_FALSE(exists("target"));
    EXPECT_EQ(read_file("existing"), "keep me");
  }
}

TEST_F(file_data_test, unwritable_destination_is_replaced_only_when_retry_is_asked) {
  write_file("src", "fresh data");
  write_file("dst", "old", 0444);
  give_to_unprivileged();
  // The superuser may write to a 0444 file, so the refusal can be provoked only as an ordinary
  // user.
  std::string report = in_child(true, [&] {
    std::string out;
    // The order matters: the failed attempt must leave the old file in place for the second
    // attempt to meet.
    for (bool retry : {false, true}) {
      copy_options o = install_options();
      o.remove_dest_first = false;
      o.retry_after_removing_dest = retry;
      o.verbose = true;
      copy_outcome r = copy_file(path("src"), path("dst"), o, false);
      std::string content;
      if (FILE* f = std::fopen(path("dst").c_str(), "r")) {
        char buf[64];
        content.assign(buf, std::fread(buf, 1, sizeof buf, f));
        std::fclose(f);
      }
      // Without the retry the flag stays "old" and the content is untouched. With it the file is
      // removed, which the verbose line on stdout tells, and dest_is_new comes back true.
      out += std::string(r.ok ? "ok" : "failed") + (r.dest_is_new ? " new" : " old") + " [" +
             content + "] out=" + r.out + " err" + message_line(r.err);
    }
    return out;
  });
  const std::string dst = quote_arg(path("dst").c_str());
  EXPECT_EQ(report,
            "failed old [old] out= err" + diagnostic("cannot create regular file " + dst, EACCES) +
                "ok new [fresh data] out=removed " + dst + "\n err\n");
}

TEST_F(file_data_test, keep_times_copies_nanoseconds) {
  write_file("src", "timed");
  // The last digits are not zero, so a copy that kept only microseconds would give 123456000 and
  // fail the comparison.
  set_times(path("src"), {1111111111, 123456789}, {1222222222, 987654321});
  copy_options o = install_options();
  o.keep_times = true;
  copy_outcome r = copy_file(path("src"), path("dst"), o);
  ASSERT_TRUE(r.ok) << r.err;
  struct stat st = stat_of("dst");
  // Compared with the values set above and not with the source, because reading the source may
  // move its access time.
  EXPECT_TRUE(same_time(st.st_atim, {1111111111, 123456789}));
  EXPECT_TRUE(same_time(st.st_mtim, {1222222222, 987654321}));
}

TEST_F(file_data_test, set_file_times_by_name_descriptor_or_now) {
  write_file("f", "x");
  const file_times times{{1000000001, 5}, {1000000003, 999999999}};
  ASSERT_EQ(set_file_times(path("f").c_str(), &times), 0);
  EXPECT_TRUE(same_time(stat_of("f").st_atim, times.access));
  EXPECT_TRUE(same_time(stat_of("f").st_mtim, times.modification));

  int fd = open(path("f").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const file_times later{{1500000000, 7}, {1500000000, 8}};
  // With a null name the descriptor alone identifies the file.
  EXPECT_EQ(set_file_times_fd(fd, nullptr, &later), 0);
  EXPECT_TRUE(same_time(stat_of("f").st_mtim, later.modification));
  close(fd);

  // "Now" as the file system takes it may be a clock tick apart from time().
  time_t before = time(nullptr) - 1;
  // Null times ask for the current time.
  ASSERT_EQ(set_file_times(path("f").c_str(), nullptr), 0);
  EXPECT_GE(stat_of("f").st_mtim.tv_sec, before);
  EXPECT_LE(stat_of("f").st_mtim.tv_sec, time(nullptr) + 1);

  for (int bad_fd : {-1, 1000}) {
    // Cleared first, so that an error left from an earlier call cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(set_file_times_fd(bad_fd, nullptr, &times), -1);
    EXPECT_EQ(errno, EBADF) << bad_fd;
  }
  errno = 0;
  EXPECT_EQ(set_file_times(path("missing").c_str(), &times), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(file_data_test, keep_owner_as_superuser_gives_owner_and_special_bits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  write_file("src", "owned");
  // The owner comes first, because a change of owner can clear the set-user-ID bit that the next
  // line gives.
  ASSERT_EQ(chown(path("src").c_str(), harness::unprivileged_uid, harness::unprivileged_gid), 0);
  ASSERT_EQ(chmod(path("src").c_str(), 04755), 0);
  copy_options o = install_options();
  o.use_explicit_mode = false;
  o.keep_owner = true;
  o.keep_mode = true;
  // 077 is withheld while the new file may still have the wrong owner. The final 04755 shows that
  // these bits come back and that the set-user-ID bit is given after the owner.
  copy_outcome r = copy_file(path("src"), path("dst"), o, true, nullptr, 077);
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st = stat_of("dst");
  EXPECT_EQ(st.st_uid, harness::unprivileged_uid);
  EXPECT_EQ(st.st_gid, harness::unprivileged_gid);
  EXPECT_EQ(mode_bits(st), 04755u);
}

TEST_F(file_data_test, refused_owner_is_silent_for_ordinary_users_and_drops_special_bits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file the child cannot own";
  write_file("src", "root's", 04755);
  ASSERT_EQ(chmod(path("src").c_str(), 04755), 0);
  make_dir("out");
  // The child can read the source through its 0755 bits, but needs a directory of its own to
  // create the copies in.
  give_to_unprivileged("out");
  std::string report = in_child(true, [&] {
    std::string out;
    const struct {
      // These are what the record claims. The child is an ordinary user in all three cases, so
      // giving the file to root is refused each time, and the flags decide what follows.
      bool superuser, strict;
    } cases[] = {{false, true}, {true, false}, {true, true}};
    int i = 0;
    for (const auto& c : cases) {
      copy_options o = install_options();
      o.use_explicit_mode = false;
      o.keep_owner = true;
      o.keep_mode = true;
      o.running_as_superuser = c.superuser;
      o.strict_keep = c.strict;
      std::string dest = path("out/d" + std::to_string(i++));
      copy_outcome r = copy_file(path("src"), dest, o, true, nullptr, 077);
      struct stat st{};
      stat(dest.c_str(), &st);
      char mode[16];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
      out += std::string(r.ok ? "ok " : "failed ") + mode + " err" + message_line(r.err);
    }
    return out;
  });
  const std::string refused = "failed to preserve ownership for ";
  // An ordinary user gets 755 without a message, the set-user-ID bit dropped. A claimed superuser
  // gets the same mode and a message. With strict keeping the copy fails before the mode is
  // completed, which leaves 0755 & ~077 = 0700 from creation.
  EXPECT_EQ(report,
            "ok 755 err\n"
            "ok 755 err" + diagnostic(refused + quote_arg(path("out/d1").c_str()), EPERM) +
            "failed 700 err" + diagnostic(refused + quote_arg(path("out/d2").c_str()), EPERM));
}

// The one metadata sequence: times, then owner, then mode (a mode given
// before the owner would lose its set-ID bits to the change of owner).
TEST_F(file_data_test, metadata_sequence_gives_times_then_owner_then_mode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  write_file("f", "x", 0644);
  const file_times times{{1000000001, 5}, {1000000003, 7}};
  // The mode has both set-ID bits, which a change of owner made after it would clear. Finding
  // 06755 at the end therefore proves the order.
  const metadata_change change{&times, harness::unprivileged_uid, harness::unprivileged_gid,
                               06755, nullptr};
  stdio_capture capture;
  EXPECT_EQ(apply_metadata({-1, AT_FDCWD, path("f").c_str(), false}, "f", change,
                           install_metadata_rules),
            metadata_done);
  EXPECT_EQ(capture.err(), "");
  const struct stat st = stat_of("f");
  EXPECT_TRUE(same_time(st.st_atim, times.access));
  EXPECT_TRUE(same_time(st.st_mtim, times.modification));
  EXPECT_EQ(st.st_uid, harness::unprivileged_uid);
  EXPECT_EQ(st.st_gid, harness::unprivileged_gid);
  EXPECT_EQ(mode_bits(st), 06755u);
}

// Each rule set as an unprivileged caller meets it, on its own file and
// on root's: what fails the file stops the sequence; what is only
// reported, or passes silently, lets it go on, and a refused owner then
// costs the mode its set-ID bits; a mode the file has already is not
// given again.
TEST_F(file_data_test, metadata_sequence_fails_reports_or_goes_on_by_its_rules) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file the child cannot change";
  make_dir("d");
  give_to_unprivileged("d");
  write_file("theirs", "root's", 0644);
  copy_options lenient = install_options();
  lenient.strict_keep = false;
  lenient.running_as_superuser = false;
  copy_options strict = install_options();
  strict.strict_keep = true;
  strict.running_as_superuser = true;
  // Taken before use_explicit_mode is changed on the next line, since both lenient rule sets are
  // derived from the same record.
  const metadata_rules lenient_rules = copy_metadata_rules(&lenient);
  lenient.use_explicit_mode = false;
  const metadata_rules kept_bits_rules = copy_metadata_rules(&lenient);
  const metadata_rules strict_rules = copy_metadata_rules(&strict);
  const file_times times{{1000000001, 0}, {1000000001, 0}};
  // As with chown(), an ID of -1 leaves that part of the ownership as it is.
  const uid_t no_owner = static_cast<uid_t>(-1);
  const gid_t no_group = static_cast<gid_t>(-1);
  const struct stat theirs = stat_of("theirs");
  // Each row stops or goes on at a chosen step. In the first the times are refused, so 0600 is not
  // tried and the file stays 644. In the fifth times succeed and the owner is refused silently, so
  // 04755 shrinks to 755 and the result is "reported".
  const struct {
    const char* file;  // "mine" is made afresh by the child, 0644
    metadata_change change;
    const metadata_rules* rules;
    const char* outcome;  // the result and the mode after it
    const char* message;  // before the name, or "" for none
  } cases[] = {
      {"theirs", {&times, no_owner, no_group, 0600, nullptr}, &install_metadata_rules,
       "failed 644", "cannot set time stamps for "},
      {"mine", {nullptr, 0, no_group, 0600, nullptr}, &install_metadata_rules, "failed 644",
       "cannot change ownership of "},
      {"theirs", {nullptr, no_owner, no_group, 0600, nullptr}, &install_metadata_rules,
       "failed 644", "cannot change permissions of "},
      {"theirs", {nullptr, no_owner, no_group, 0644, &theirs}, &install_metadata_rules,
       "done 644", ""},
      {"mine", {&times, 0, 0, 04755, nullptr}, &kept_bits_rules, "reported 755", ""},
      {"theirs", {&times, no_owner, no_group, 0644, &theirs}, &kept_bits_rules, "reported 644",
       "preserving times for "},
      {"theirs", {nullptr, no_owner, no_group, 0600, nullptr}, &lenient_rules, "failed 644",
       "setting permissions for "},
      {"mine", {nullptr, 0, 0, 04755, nullptr}, &strict_rules, "failed 644",
       "failed to preserve ownership for "},
  };
  for (const auto& c : cases) {
    // All refusals here end in EPERM, as the caller is not the file's owner or tries to give it
    // away. Rows without a message expect a bare newline, as message_line() gives for empty
    // output.
    const std::string expected =
        std::string(c.outcome) +
        (*c.message ? diagnostic(c.message + std::string(quote_arg(c.file)), EPERM) : "\n");
    SCOPED_TRACE(expected);
    const std::string report = in_child(true, [&] {
      const std::string name = path(std::string(c.file) == "mine" ? "d/mine" : "theirs");
      // Created inside the child, so that the unprivileged user owns it. "theirs" was made by root
      // and stays beyond that user's reach.
      if (std::string(c.file) == "mine") harness::write_fixture(name, "mine", 0644);
      stdio_capture capture;
      const metadata_result result =
          apply_metadata({-1, AT_FDCWD, name.c_str(), true}, c.file, c.change, *c.rules);
      const std::string err = capture.err();
      struct stat st {};
      stat(name.c_str(), &st);
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(mode_bits(st)));
      const char* word = result == metadata_done       ? "done "
                         : result == metadata_reported ? "reported "
                                                       : "failed ";
      return word + std::string(mode) + message_line(err);
    });
    EXPECT_EQ(report, expected);
  }
}

// A regular file's status with just this modification time. The other fields are zero, the device
// number and change time included, and callers fill in those they need.
struct stat status_with_mtime(time_t sec, long nsec) {
  struct stat st{};
  st.st_mode = S_IFREG | 0644;
  st.st_mtim = {sec, nsec};
  return st;
}

// Seconds decide before nanoseconds: 99.999999999 against 100.0 gives -1, although its fraction is
// larger.
TEST(compare_times_for_update, compares_modification_times_exactly_without_truncation) {
  const struct {
    time_t ds;
    long dn;
    time_t ss;
    long sn;
    int expected;
  } cases[] = {
      {100, 500, 100, 500, 0},  {100, 499, 100, 500, -1}, {100, 501, 100, 500, 1},
      {99, 999999999, 100, 0, -1}, {101, 0, 100, 999999999, 1},
  };
  for (const auto& c : cases) {
    struct stat d = status_with_mtime(c.ds, c.dn), s = status_with_mtime(c.ss, c.sn);
    EXPECT_EQ(compare_times_for_update("/nonexistent", &d, &s, false), c.expected)
        << c.ds << "." << c.dn << " vs " << c.ss << "." << c.sn;
  }
}

// The resolution cache is process-wide, so each run starts in a fresh child.
TEST_F(file_data_test, truncated_comparison_learns_the_resolution_per_device) {
  write_file("dst", "d");
  set_times(path("dst"), {2000, 0}, {2000, 0});
  // Keeps the real device number, so that the last comparisons can probe the file itself.
  const struct stat real = stat_of("dst");
  std::string report = in_child(false, [&] {
    std::string out;
    // Takes the destination's status by value and appends the result and a blank, so the report
    // lists the answers in call order.
    auto compare = [&](struct stat d, time_t ss, long sn) {
      struct stat s = status_with_mtime(ss, sn);
      out += std::to_string(compare_times_for_update(path("dst").c_str(), &d, &s, true)) + " ";
    };
    // Nanoseconds on the destination: whole seconds, source fraction ignored.
    struct stat fine = status_with_mtime(100, 5);
    // Made-up device numbers keep what is learnt from these statuses apart from each other and
    // from the real device probed below.
    fine.st_dev = 1001;
    compare(fine, 100, 7);
    // Even whole seconds everywhere: two-second steps assumed, no probe
    // needed while the difference is plain.
    struct stat coarse = status_with_mtime(2002, 0);
    coarse.st_dev = 1002;
    compare(coarse, 2001, 500);
    compare(coarse, 2005, 0);
    struct stat link = coarse;
    link.st_mode = S_IFLNK | 0777;
    compare(link, 2003, 0);  // the probe refuses a symbolic link
    // The real file: the probe finds odd seconds stick, and puts the time back.
    struct stat probed = real;
    // A file's change time cannot be set, so an even whole second is put into this copy of the
    // status. A fraction there would settle the resolution without the probe.
    probed.st_ctim = {2000, 0};
    compare(probed, 2001, 0);
    struct stat after;
    stat(path("dst").c_str(), &after);
    out += std::to_string(after.st_mtim.tv_sec) + "." + std::to_string(after.st_mtim.tv_nsec) +
           " ";
    // Now 700 nanoseconds more on the source count as equal, while a full second more still makes
    // the source newer.
    compare(probed, 2000, 700);
    compare(probed, 2001, 0);
    return out;
  });
  // In order: 100.000000005 is newer than 100 without its fraction; 2002 is newer than 2001; 2002
  // is older than 2005. Then 2003 rounds down to an equal 2002, and the refused probe gives -2. On
  // the real file 2001 is newer, the time is back at 2000.0, and the last two answers are 0 and
  // -1.
  EXPECT_EQ(report, "1 1 -1 -2 -1 2000.0 0 -1 ");
}

TEST(write_fully, finishes_through_interrupted_and_partial_writes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data = random_bytes(8 * 1024 * 1024, 9);
  std::string received;
  std::thread reader([&] {
    // A timer's signal may go to any thread that does not block it. Blocking it in the reader
    // steers the alarms to the thread that is writing.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    char buf[3000];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<std::size_t>(n));
      // Short pauses now and then keep the pipe full, so that the writer is often blocked when an
      // alarm arrives.
      if (received.size() % 7 == 0) usleep(50);
    }
  });
  static std::atomic<int> alarms{0};
  struct sigaction sa{}, old{};
  sa.sa_handler = [](int) { ++alarms; };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: writes come back short or with EINTR
  sigaction(SIGALRM, &sa, &old);
  // The first alarm comes after 200 microseconds and then one every 200 microseconds; the all-zero
  // value stops the timer.
  itimerval timer{{0, 200}, {0, 200}}, off{};
  setitimer(ITIMER_REAL, &timer, nullptr);
  std::size_t written = write_fully(fds[1], data.data(), data.size());
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_IGN);  // drops an alarm still pending
  sigaction(SIGALRM, &old, nullptr);
  // The reader sees the end of the data only when the write end is closed, so closing must come
  // before the join.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(written, data.size());
  EXPECT_TRUE(received == data);
  // Without a single alarm the writes would not have been interrupted, and the test would have
  // shown nothing.
  EXPECT_GT(alarms.load(), 0);
}

TEST(write_fully, returns_the_count_written_when_the_target_stops_taking_data) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const long capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // More than twice what the pipe holds, and nobody reads. With a capacity of 65536, 131077 bytes
  // are offered and 65536 are taken before the next write fails with EAGAIN.
  const std::string data(static_cast<std::size_t>(capacity) * 2 + 5, 'p');
  errno = 0;
  EXPECT_EQ(write_fully(fds[1], data.data(), data.size()), static_cast<std::size_t>(capacity));
  EXPECT_EQ(errno, EAGAIN);
  close(fds[0]);
  close(fds[1]);
}

TEST(buffer_lcm, combines_block_sizes_within_the_limit) {
  // A size of 0 leaves the choice to the other, and two zeros give 8192. 4096 and 6144 combine to
  // 12288; with a limit of 12287 that is too much, and the first size is used. If that exceeds the
  // limit too, as 65536 does 1000, the limit is the result. The last row's multiple is far beyond
  // its limit, so the first size stands.
  const struct {
    std::size_t a, b, max, expected;
  } cases[] = {
      {0, 0, 1 << 20, 8192},       {0, 4096, 1 << 20, 4096},  {0, 4096, 1000, 1000},
      {512, 0, 1 << 20, 512},      {4096, 4096, 1 << 20, 4096}, {4096, 6144, 1 << 20, 12288},
      {4096, 6144, 12287, 4096},   {65536, 4096, 1000, 1000},
      {536870912, 536870911, 2147483647 - 4102, 536870912},
  };
  for (const auto& c : cases)
    EXPECT_EQ(buffer_lcm(c.a, c.b, c.max), c.expected) << c.a << ", " << c.b << ", " << c.max;
}

TEST_F(file_data_test, mode_routines_report_their_failures) {
  write_file("f", "x");
  // A descriptor of -1 makes the routine work by name.
  EXPECT_EQ(change_mode(path("f").c_str(), -1, 0640), 0);
  EXPECT_EQ(mode_bits(stat_of("f")), 0640u);
  const std::string missing = path("missing");
  const struct {
    std::function<int()> call;
    std::string message;
  } cases[] = {
      {[&] { return copy_mode_bits("src", -1, missing.c_str(), -1, 0644); },
       "preserving permissions for " + std::string(quote_arg(missing.c_str()))},
      {[&] { return set_mode_bits(missing.c_str(), -1, 0644); },
       "setting permissions for " + std::string(quote_arg(missing.c_str()))},
  };
  // Each call needs its own capture, as the tail of the text is compared and must belong to that
  // call. Both messages name the file whose mode could not be set.
  for (const auto& c : cases) {
    stdio_capture capture;
    EXPECT_EQ(c.call(), -1);
    EXPECT_PRED2(ends_with, capture.err(), diagnostic(c.message, ENOENT));
  }
}

}  // namespace
