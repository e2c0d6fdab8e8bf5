// File systems made on sparse image files and mounted from loop devices,
// and tmpfs, for tests run as root; each one unmounted (and its loop
// device detached) by its owner.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness/harness.h"

namespace harness {

// The absolute name of a tool in the system's directories, or "".
std::string find_system_tool(const std::string& name);

// Runs tool (an absolute name) with args and a PATH of the system's
// directories only.
run_result run_system_tool(const std::string& tool, const std::vector<std::string>& args);

// One file system on an image file, mounted on a directory. Unmounted
// and its loop device detached by release() or when the object goes; a
// step of that which fails is a test failure.
class loop_mount {
 public:
  loop_mount() = default;
  ~loop_mount() { release(); }
  loop_mount(const loop_mount&) = delete;
  loop_mount& operator=(const loop_mount&) = delete;

  // Makes a file system with mkfs (the tool's name and the arguments
  // before the image's) on a sparse image file of size bytes, attaches
  // it to a loop device and mounts it on dir (an existing directory) as
  // type with options ("" for none). "" when done, else why it cannot be
  // done here, for a skip.
  std::string make(const std::vector<std::string>& mkfs, const std::string& image, off_t size,
                   const std::string& type, const std::string& options, const std::string& dir);
  // Or a tmpfs with options on dir, which needs neither image nor device.
  std::string make_tmpfs(const std::string& options, const std::string& dir);
  // Unmounts it and mounts it again from the same image, through a fresh
  // loop device: a test elsewhere that makes a mount namespace of its own
  // copies this mount, and its copy keeps the unmounted file system alive
  // (shut down, after a crash test's shutdown), which a mount of the same
  // device would find again. "" or why not.
  std::string remount();
  void release();

  const std::string& dir() const { return dir_; }

 private:
  std::string attach();
  std::string mount_device(const std::string& options);

  std::string dir_, image_, loop_, type_, options_;
  bool mounted_ = false;
};

}  // namespace harness
