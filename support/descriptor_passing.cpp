/*
 * Carries one open descriptor between processes as an SCM_RIGHTS control message beside a small
 * payload. Both ends must use the same size, because receive_descriptor recognises a message by
 * its payload length.
 */
#include "support/descriptor_passing.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/descriptors.h"

bool send_descriptor(int channel, int fd, const void* bytes, std::size_t size) {
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{const_cast<void*>(bytes), size};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // CMSG_FIRSTHDR looks at msg_control and msg_controllen, so both must be set before this call.
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

int receive_descriptor(int channel, void* bytes, std::size_t size) {
  char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{bytes, size};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // MSG_DONTWAIT turns an empty queue into -1 instead of a wait, and MSG_CMSG_CLOEXEC sets
  // close-on-exec at receipt, leaving no gap in which another thread's fork and exec could inherit
  // the descriptor.
  const ssize_t n = recvmsg(channel, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  // A message of another size is none of ours: its descriptor goes.
  if (n != static_cast<ssize_t>(size)) {
    close(fd);
    return -1;
  }
  return move_fd_above_stdio(fd);
}
