#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "protocol/unique_fd.h"

// What reading a six-byte status reply brought.
enum class reply_kind { suc, err, other, lost };

// One TCP connection: owns its socket and keeps the bytes that were read ahead of the
// current message (the rest of a receive after a stream's end marker), so that the next
// reader gets them first.
class connection {
 public:
  connection() = default;
  explicit connection(unique_fd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  bool open() const { return fd_.valid(); }
  void close() { fd_.reset(); pending_.clear(); }

  // Receives at most max bytes, read-ahead bytes first. Returns the count, 0 when the
  // peer has closed, -1 on error with errno set by the failing receive.
  ssize_t receive(char* buf, std::size_t max);

  // Puts bytes back so that the next receive returns them before anything new.
  void unread(const char* data, std::size_t n);
  bool has_pending() const { return !pending_.empty(); }

  // Sends all n bytes (one call where the kernel takes them), never raising SIGPIPE.
  // Returns false when the peer is gone or the send failed.
  bool send_all(const void* data, std::size_t n);
  bool send_all(std::string_view bytes) { return send_all(bytes.data(), bytes.size()); }

  // Reads exactly one status reply of six bytes, leaving what follows for the stream.
  // raw receives the bytes read (NUL-terminated, at most six).
  reply_kind read_reply(char (&raw)[7]);

 private:
  unique_fd fd_;
  std::vector<char> pending_;
};
