#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/requests.h"

namespace fsrv::server {

// Clients the accept loop turns away (too many not logged in, a penalised source), held
// a moment so that one of ours hears why: once its 'u' request has come, a client that
// offered a dialect that gives reasons is answered with that dialect's acceptance and at
// once its refusal with the reason "server busy", the rest of what it sends read and dropped until it
// closes; any other client is closed without a word, as a plain server would close it.
// Nothing here ever blocks: each client is held at most hold_time, and at most capacity
// at once, the oldest closed to make room. With telling off (TLS, where the listener
// cannot read the request, or EXTENSIONS=0) each is closed at once.
class turned_away {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::size_t capacity = 64;
  static constexpr std::chrono::seconds hold_time{2};

  explicit turned_away(bool tells) : tells_(tells) {}

  // Holds fd, whose client is told text (after "server busy") if it offers.
  void add(base::unique_fd fd, std::string text, clock::time_point now);
  // One pollfd for each client held, in order, appended to fds.
  void watch(std::vector<pollfd>& fds) const;
  // The descriptor of each client held, appended to fds.
  void descriptors(std::vector<int>& fds) const;
  // Serves the clients by what poll found for the ones watch gave it, and closes the
  // ones whose time is up.
  void serve(std::span<const pollfd> polled, clock::time_point now);
  // Milliseconds until the first time is up; -1 when none is held.
  int timeout_ms(clock::time_point now) const;
  std::size_t held() const { return clients_.size(); }

 private:
  struct client {
    base::unique_fd fd;
    std::string text;
    clock::time_point until;
    std::array<char, protocol::message_size> request{};
    std::size_t got = 0;
    bool told = false;
  };
  // False when the client is done with and goes.
  static bool step(client& c);

  bool tells_;
  std::deque<client> clients_;
};

}  // namespace fsrv::server
