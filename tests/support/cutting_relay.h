#pragma once

// A relay on loopback between a client and a service that cuts the client's bytes right
// after every "<EOC>": the bytes up to it go on alone, and the rest only once the service
// has read them (the kernel's count of its unread bytes, through sock_diag), so that the
// service's receive ends there and the rest comes in a receive of its own, at once.

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "support/harness.h"

namespace fsrv::test {

// How many bytes the TCP socket 127.0.0.1:local_port, connected to 127.0.0.1:peer_port,
// holds received and not yet read; nullopt when the kernel does not tell.
std::optional<std::uint32_t> unread_bytes(std::uint16_t local_port, std::uint16_t peer_port);

// Waits until the service at 127.0.0.1:service_port has read all that was sent to it
// over fd, a socket connected to it; false when it did not within a bound of seconds, or
// the kernel does not tell.
bool wait_until_read(int fd, std::uint16_t service_port);

// Relays one connection accepted on listen_port to service_port, both ways, until the
// service closes its end (after the client's end of sending, that end is passed on).
class cutting_relay {
 public:
  cutting_relay(std::uint16_t listen_port, std::uint16_t service_port);
  ~cutting_relay();
  cutting_relay(const cutting_relay&) = delete;
  cutting_relay& operator=(const cutting_relay&) = delete;

  bool listening() const { return listener_.valid(); }
  // Waits until the relayed connection has ended; false when none came, the service did
  // not end it within the relay's bound, or the service did not read a cut's first part.
  bool finish();
  // How many times the client's bytes were cut.
  unsigned cuts() const { return cuts_; }

 private:
  void relay();

  unique_fd listener_;
  std::uint16_t service_port_;
  std::atomic<unsigned> cuts_{0};
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

}  // namespace fsrv::test
