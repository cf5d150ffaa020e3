#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/net.h"
#include "protocol/proxy_header.h"
#include "server/config.h"
#include "server/listener.h"
#include "server/source_penalties.h"

// Who the client of a connection is when a balancer stands between: the balancers named
// by PROXY_FROM begin every connection with a PROXY protocol header (version 2) that names
// the client, and the server counts, penalises and traces by that address. Every
// front end takes it the same way: the header is read off the socket when it is accepted,
// before a front end reads a byte, and what the front end then reads is the client's own.
namespace fsrv::server {

// The balancers of PROXY_FROM (read_config has checked the list).
class proxy_senders {
 public:
  explicit proxy_senders(const server_config& config);
  bool trusts(const base::socket_address& peer) const;

 private:
  std::vector<address_prefix> listed_;
};

// Where reading a balancer's connection has come to. known: the header has been read, and
// the client's address is known (the balancer's own, after a LOCAL header, once the
// balancer has sent a byte after it). health_check: the balancer closed without sending
// a byte, or with nothing after a LOCAL header: it only looked whether the server is
// there. refused: the header is missing, malformed or cut short.
enum class origin_state { reading, known, health_check, refused };

// Reads the header of a balancer's connection, never blocking and never a byte past it.
class origin_reader {
 public:
  explicit origin_reader(const base::socket_address& balancer) : client_(balancer) {}
  // Reads what has come; call again when the socket is readable, until it is not reading.
  origin_state step(int fd);
  origin_state state() const { return state_; }
  const base::socket_address& client() const { return client_; }
  // Why it was refused.
  const char* reason() const { return reason_; }

 private:
  origin_state refuse(const char* reason);

  std::array<std::uint8_t, protocol::proxy_header_fixed_size + protocol::proxy_header_max_length>
      header_{};
  std::size_t got_ = 0;
  std::size_t size_ = protocol::proxy_header_fixed_size;  // the whole header, once known
  origin_state state_ = origin_state::reading;
  base::socket_address client_;
  const char* reason_ = "";
};

// Reads the header of client, a balancer's connection, waiting for it until deadline
// (none: as long as it takes); for the server that serves one client at a time, which has
// nothing else to do meanwhile. Traces how it went; true when client is then the client's
// address, to be served.
bool await_origin(accepted_client& client,
                  std::optional<std::chrono::steady_clock::time_point> deadline);

// Whether the first bytes a peer that is no balancer of PROXY_FROM sent are a PROXY
// header (what one receive shows, as the plain protocol takes a request): a balancer left
// out of PROXY_FROM, to be refused rather than served with its header for a request.
// Waits for them until deadline; false when none came.
bool sends_unasked_header(int fd, std::optional<std::chrono::steady_clock::time_point> deadline);

// The balancers' connections whose headers the accept loop awaits, never blocking: each
// is held until its header is read, or until its time is up.
class awaited_origins {
 public:
  using clock = std::chrono::steady_clock;
  // Room for capacity from the start: the accept loop never allocates for them.
  explicit awaited_origins(std::size_t capacity) { held_.reserve(capacity); }
  // Holds client, whose header may take until deadline (none: as long as it takes).
  void add(accepted_client client, std::optional<clock::time_point> deadline);
  void watch(std::vector<pollfd>& fds) const;
  void descriptors(std::vector<int>& fds) const;
  // Reads what poll found for the ones watch gave it; each one done with is traced and
  // goes, the clients whose address is known into ready.
  void serve(std::span<const pollfd> polled, clock::time_point now,
             std::vector<accepted_client>& ready);
  // Milliseconds until the first time is up; -1 when none is.
  int timeout_ms(clock::time_point now) const;
  std::size_t held() const { return held_.size(); }

 private:
  struct awaited {
    accepted_client client;
    origin_reader reader;
    std::optional<clock::time_point> deadline;
  };
  std::vector<awaited> held_;
};

}  // namespace fsrv::server
