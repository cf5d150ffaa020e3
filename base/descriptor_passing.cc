/*
 * Carries one open descriptor beside the bytes of a Unix-socket message, as SCM_RIGHTS ancillary
 * data. Both directions lay the same msghdr over the caller's buffer and a control buffer on the
 * stack: the sender fills in the control header, the receiver checks the one the kernel wrote.
 */
#include "base/descriptor_passing.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace fsrv::base {

namespace {

// Room for one descriptor's control message; more are cut off by the kernel (and closed).
struct one_descriptor {
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> space{};
};

// The result points into data and control, so both must outlive its use.
msghdr message_of(iovec& data, one_descriptor& control) {
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control.space.data();
  message.msg_controllen = control.space.size();
  return message;
}

}  // namespace

ssize_t send_with_descriptor(int socket, const void* data, std::size_t n, int fd, int flags) {
  iovec bytes{const_cast<void*>(data), n};
  one_descriptor control;
  msghdr message = message_of(bytes, control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ssize_t sent = 0;
  // A count below n comes back as it is: the descriptor went with those first bytes, so the rest
  // must go without it.
  while ((sent = ::sendmsg(socket, &message, flags | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent;
}

ssize_t receive_with_descriptor(int socket, void* buf, std::size_t n, unique_fd& fd) {
  fd.reset();
  iovec bytes{buf, n};
  one_descriptor control;
  msghdr message = message_of(bytes, control);
  ssize_t got = 0;
  while ((got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  // After a failure msg_controllen still gives the buffer's full size, and CMSG_FIRSTHDR would
  // find a header nobody wrote.
  const cmsghdr* header = got < 0 ? nullptr : CMSG_FIRSTHDR(&message);
  if (header && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
      header->cmsg_len == CMSG_LEN(sizeof(int))) {
    int received = -1;
    std::memcpy(&received, CMSG_DATA(header), sizeof received);
    fd.reset(received);
  }
  return got;
}

}  // namespace fsrv::base
