// --atomic under a concurrent reader: while a large destination is
// replaced again and again, every open of its name finds a file, and
// every file read is the whole old one or the whole new one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../install_fixture.h"

namespace install_tests {
namespace {

constexpr std::size_t file_size = 200u << 20;
constexpr std::size_t block = 1u << 20;

// Writes size bytes of byte to name.
void write_filled(const std::string& name, char byte) {
  std::vector<char> data(block, byte);
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << name;
  for (std::size_t done = 0; done < file_size; done += block)
    ASSERT_EQ(write(fd, data.data(), block), static_cast<ssize_t>(block));
  close(fd);
}

struct reader_findings {
  int reads = 0;
  int missing = 0;  // opens that found no file
  int mixed = 0;    // files that were neither whole version
};

// Reads the name over and over until told to stop.
void read_repeatedly(const std::string& name, const std::atomic<bool>& stop,
                     reader_findings* found) {
  std::vector<char> buffer(block), a(block, 'a'), b(block, 'b');
  while (!stop.load()) {
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) {
      found->missing++;
      continue;
    }
    std::size_t total = 0;
    const char* expected = nullptr;
    bool whole = true;
    for (;;) {
      ssize_t n = read(fd, buffer.data(), block);
      if (n <= 0) {
        whole = whole && n == 0;
        break;
      }
      if (expected == nullptr) expected = buffer[0] == 'a' ? a.data() : b.data();
      if (std::memcmp(buffer.data(), expected, static_cast<std::size_t>(n)) != 0) whole = false;
      total += static_cast<std::size_t>(n);
    }
    close(fd);
    found->reads++;
    if (!whole || total != file_size) found->mixed++;
  }
}

class atomic_reader_test : public install_test {};

TEST_F(atomic_reader_test, reader_sees_old_or_new_in_full) {
  write_filled(path("a"), 'a');
  write_filled(path("b"), 'b');
  ASSERT_EQ(install({"a", "dst"}).exit_status, 0);

  std::atomic<bool> stop{false};
  reader_findings found;
  std::thread reader(read_repeatedly, path("dst"), std::cref(stop), &found);
  int failures = 0;
  for (int round = 0; round < 8; ++round) {
    harness::run_result r = install({"--atomic", round % 2 == 0 ? "b" : "a", "dst"});
    if (r.exit_status != 0) failures++;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(found.reads, 0);
  EXPECT_EQ(found.missing, 0);
  EXPECT_EQ(found.mixed, 0);
  EXPECT_EQ(read_file("dst").substr(0, 1), "a");
}

}  // namespace
}  // namespace install_tests
