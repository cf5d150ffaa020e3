#pragma once

#include <sys/types.h>

#include <cstddef>

#include "base/unique_fd.h"

// A descriptor sent along with a message on a Unix socket (SCM_RIGHTS): the receiver gets
// a descriptor of its own for the same open file. As the primitives of io.h, each is one
// call, tried again when a signal cut it short.
namespace fsrv::base {

// Sends the n bytes (at least one) at data on socket with a copy of fd along, never
// raising SIGPIPE; flags are sendmsg's (MSG_DONTWAIT). The count, -1 with errno set.
ssize_t send_with_descriptor(int socket, const void* data, std::size_t n, int fd, int flags = 0);

// Receives one message of up to n bytes from socket into buf, and in fd the descriptor it
// brought (close-on-exec; left invalid when it brought none, or more than one, which are
// then closed). The count, 0 at the end, -1 with errno set.
ssize_t receive_with_descriptor(int socket, void* buf, std::size_t n, unique_fd& fd);

}  // namespace fsrv::base
