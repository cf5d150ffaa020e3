#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

// Every read, write, send and receive of the programs goes through these: they ride out
// EINTR and short transfers in one place.
namespace fsrv::base {

// Writes all n bytes to fd. false with errno set when the descriptor takes no more (EPIPE
// when a write stores nothing without an error).
bool write_all(int fd, const void* data, std::size_t n);

// Sends all n bytes on the socket fd, never raising SIGPIPE. false with errno set.
bool send_all(int fd, const void* data, std::size_t n);

// One read(2), recv(2) or pread(2), tried again when a signal cut it short: the count,
// 0 at the end, -1 with errno set.
ssize_t read_some(int fd, void* buf, std::size_t n);
ssize_t recv_some(int fd, void* buf, std::size_t n);
ssize_t pread_some(int fd, void* buf, std::size_t n, off_t offset);
// One sendfile(2) of up to n bytes of in_fd, from its offset, to the socket out_fd.
ssize_t sendfile_some(int out_fd, int in_fd, std::size_t n);
// One splice(2) of up to n bytes from in_fd to out_fd (one of them a pipe), at their
// offsets: the count, 0 at the end of the input, -1 with errno set.
ssize_t splice_some(int in_fd, int out_fd, std::size_t n);

// Waits until fd is ready for events (POLLIN, POLLOUT), never past deadline (nullopt: as
// long as it takes), riding out EINTR: 1 when it is ready, 0 when the deadline has passed
// (never a moment before it), -1 with errno set when poll(2) failed.
int wait_ready(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace fsrv::base
