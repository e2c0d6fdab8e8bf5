/*
 * Builds a file system inside an image file, or a tmpfs, mounts it for a test and takes it down
 * again. A mount from an image passes through mkfs, then a loop device, then mount(2); loop_ and
 * mounted_ record how far it got, and release() undoes just that much. Setup steps report failure
 * as a text and success as an empty string, while teardown reports through gtest.
 */
#include "harness/loop_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harness {

std::string find_system_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

run_result run_system_tool(const std::string& tool, const std::vector<std::string>& args) {
  run_spec spec = program_spec(tool, args);
  // Tools that the tool itself starts by name are looked up here too, whatever PATH the tests run
  // with.
  set_env(spec.env, "PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  return run(spec);
}

std::string loop_mount::make(const std::vector<std::string>& mkfs, const std::string& image,
                             off_t size, const std::string& type, const std::string& options,
                             const std::string& dir) {
  if (!running_as_root()) return "mounting needs root";
  // at() throws on an empty list, so mkfs[0] and begin() + 1 below have an element to work on.
  const std::string mkfs_tool = find_system_tool(mkfs.at(0));
  const std::string losetup = find_system_tool("losetup");
  if (mkfs_tool.empty()) return mkfs[0] + " is not installed";
  if (losetup.empty()) return "losetup is not installed";
  // Sparse: it costs only what is written into it.
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes an image that already exists an error, so no earlier file is overwritten.
  if (fd < 0) return image + ": " + strerror(errno);
  const bool sized = ftruncate(fd, size) == 0;
  close(fd);
  if (!sized) return image + ": " + strerror(errno);
  std::vector<std::string> args(mkfs.begin() + 1, mkfs.end());
  args.push_back(image);
  const run_result made = run_system_tool(mkfs_tool, args);
  if (made.exit_status != 0) return mkfs[0] + " failed: " + made.err;
  // attach() and mount_device() read these fields, so they are set first; remount() needs them
  // again later.
  image_ = image;
  dir_ = dir;
  type_ = type;
  options_ = options;
  const std::string why = attach();
  return why.empty() ? mount_device(options_) : why;
}

std::string loop_mount::make_tmpfs(const std::string& options, const std::string& dir) {
  if (!running_as_root()) return "mounting needs root";
  dir_ = dir;
  type_ = "tmpfs";
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.empty() ? nullptr : options.c_str()) != 0)
    return "cannot mount tmpfs: " + std::string(strerror(errno));
  mounted_ = true;
  return "";
}

std::string loop_mount::attach() {
  const run_result attached = run_system_tool(find_system_tool("losetup"), {"-f", "--show", image_});
  if (attached.exit_status != 0) return "no loop device: " + attached.err;
  // losetup prints the device name and a newline: "/dev/loop3\n" becomes "/dev/loop3".
  loop_ = attached.out.substr(0, attached.out.find('\n'));
  return "";
}

std::string loop_mount::mount_device(const std::string& options) {
  if (mount(loop_.c_str(), dir_.c_str(), type_.c_str(), 0,
            options.empty() ? nullptr : options.c_str()) != 0)
    return "cannot mount " + type_ + (options.empty() ? "" : " -o " + options) + ": " +
           strerror(errno);
  mounted_ = true;
  return "";
}

std::string loop_mount::remount() {
  if (mounted_) {
    // On a busy mount this returns with mounted_ still true, so release() tries again.
    if (umount2(dir_.c_str(), 0) != 0) return "cannot unmount " + dir_ + ": " + strerror(errno);
    mounted_ = false;
  }
  // The old device goes once nothing holds it any more.
  const run_result detached = run_system_tool(find_system_tool("losetup"), {"-d", loop_});
  if (detached.exit_status != 0) return "losetup -d " + loop_ + ": " + detached.err;
  // Cleared before attach(), so that if it fails release() does not detach the old device twice.
  loop_.clear();
  const std::string why = attach();
  if (!why.empty()) return why;
  // XFS refuses a second file system of the same identity, which the old
  // one still is while a copy of its mount lives on.
  std::string options = options_;
  // "noatime" becomes "noatime,nouuid"; options_ stays unchanged, so repeated remounts do not pile
  // up the word.
  if (type_ == "xfs") options += options.empty() ? "nouuid" : ",nouuid";
  return mount_device(options);
}

void loop_mount::release() {
  if (mounted_ && umount2(dir_.c_str(), 0) != 0) {
    ADD_FAILURE() << "cannot unmount " << dir_ << ": " << strerror(errno);
    // A lazy unmount takes the busy mount out of the directory tree now and finishes when its last
    // user is gone.
    umount2(dir_.c_str(), MNT_DETACH);
  }
  // Reset even after a failure, so a second call, such as the destructor's, does nothing.
  mounted_ = false;
  if (!loop_.empty()) {
    const run_result r = run_system_tool(find_system_tool("losetup"), {"-d", loop_});
    if (r.exit_status != 0) ADD_FAILURE() << "losetup -d " << loop_ << ": " << r.err;
    loop_.clear();
  }
}

}  // namespace harness
