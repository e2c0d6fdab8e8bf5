// The source is opened before anything is done to the destination: a
// source that cannot be opened costs the old destination nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "install_fixture.h"

namespace install_tests {
namespace {

using harness::mode_bits;

// make_old_destination has to run before expect_old_destination, which compares with the inode
// number recorded there. One destination is remembered at a time.
class source_first : public install_test {
 protected:
  // An old destination, with what must survive of it.
  void make_old_destination(const std::string& name) {
    write_file(name, "old destination\n", 0640);
    old_inode_ = lstat_of(name).st_ino;
  }
  void expect_old_destination(const std::string& name) {
    EXPECT_EQ(read_file(name), "old destination\n");
    // The inode number tells the old file from a new one with the same text and mode.
    EXPECT_EQ(lstat_of(name).st_ino, old_inode_);
    EXPECT_EQ(mode_bits(lstat_of(name)), 0640u);
    // Some rounds pass -b; a backup made before the source was opened would show up under this
    // name.
    EXPECT_FALSE(exists(name + "~"));
  }

 private:
  ino_t old_inode_ = 0;
};

TEST_F(source_first, a_socket_source_leaves_the_destination_alone) {
  const std::string socket_name = path("sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Less than, not equal: strcpy also writes the ending zero byte, so the name must be at least
  // one byte shorter than sun_path.
  ASSERT_LT(socket_name.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_name.c_str());
  // bind makes the socket's name in the file system, and the name outlives the close below, so
  // install meets a socket as its source. Opening one fails with ENXIO, the error in the expected
  // message.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{}, {"-b", "-v"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    make_old_destination("dst");
    std::vector<std::string> args = options;
    args.insert(args.end(), {"sock", "dst"});
    harness::run_result r = install(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "install: cannot open `sock' for reading: No such device or address\n");
    expect_old_destination("dst");
  }
}

TEST_F(source_first, an_unreadable_source_leaves_the_destination_alone) {
  if (!harness::running_as_root()) GTEST_SKIP() << "needs root to make a file another user cannot read";
  write_file("secret", "secret\n", 0600);
  make_dir("out", 0755);
  make_old_destination("out/secret");
  // out changes hands while secret stays root's. The user may then replace out/secret, so the 0600
  // on the source is what stops the run.
  give_to_unprivileged("out");
  for (const std::vector<std::string>& options :
       std::vector<std::vector<std::string>>{{}, {"-b"}, {"-v", "-m", "644"}}) {
    SCOPED_TRACE(testing::PrintToString(options));
    std::vector<std::string> args = options;
    args.insert(args.end(), {"secret", "out"});
    harness::run_result r = install_unprivileged(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "install: cannot open `secret' for reading: Permission denied\n");
    expect_old_destination("out/secret");
  }
}

}  // namespace
}  // namespace install_tests
