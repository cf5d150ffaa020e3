/*
 * Holds refused connections in a queue and moves each one forward without blocking as poll reports
 * it ready. The caller appends the descriptors with watch, polls for at most timeout_ms, then
 * passes the results to serve, which pairs them with clients by position; an add in between can
 * drop the front client and shift that pairing. A client first fills its request buffer, is
 * answered once, and is then drained until it closes or its time runs out.
 */
#include "server/turned_away.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "protocol/dialects.h"
#include "protocol/reasons.h"
#include "protocol/server_dialect.h"

namespace fsrv::server {

void turned_away::add(base::unique_fd fd, std::string text, clock::time_point now) {
  if (!tells_) return;  // fd closes here
  if (clients_.size() >= capacity) clients_.pop_front();
  clients_.push_back({std::move(fd), std::move(text), now + hold_time});
}

void turned_away::watch(std::vector<pollfd>& fds) const {
  for (const client& c : clients_) fds.push_back({c.fd.get(), POLLIN, 0});
}

void turned_away::descriptors(std::vector<int>& fds) const {
  for (const client& c : clients_) fds.push_back(c.fd.get());
}

bool turned_away::step(client& c) {
  if (c.told) {
    // Whatever comes after the refusal (a password, if the client did not see it in
    // time) is dropped, the end of it awaited: closing with bytes unread would reset the
    // connection, and the refusal with it.
    char drop[256];
    const ssize_t n = ::recv(c.fd.get(), drop, sizeof drop, MSG_DONTWAIT);
    explicit_bzero(drop, sizeof drop);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }
  const ssize_t n =
      ::recv(c.fd.get(), c.request.data() + c.got, c.request.size() - c.got, MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  c.got += static_cast<std::size_t>(n);
  // The first byte decides early, so other requests are dropped without waiting for a full buffer.
  if (c.request[0] != 'u') return false;
  if (c.got < c.request.size()) return true;
  const protocol::dialect_row* offered =
      protocol::dialect_offering(protocol::offered_token(std::string_view(c.request.data(), c.got)));
  // Wiped only after the offered token has been read from it.
  explicit_bzero(c.request.data(), c.request.size());
  if (offered == nullptr || offered->make_server == nullptr) return false;
  // Only a dialect that says why it refuses can tell the client it is busy.
  const std::unique_ptr<protocol::server_dialect> dialect = offered->make_server();
  if (!dialect->abilities().reasons) return false;
  const std::string answer = std::string(dialect->login_answer()) +
                             dialect->refusal_bytes({protocol::reason_code::busy, c.text});
  // A partial send counts as failure, since no unsent remainder is kept for a later round.
  if (::send(c.fd.get(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
      static_cast<ssize_t>(answer.size()))
    return false;
  ::shutdown(c.fd.get(), SHUT_WR);
  c.told = true;
  return true;
}

void turned_away::serve(std::span<const pollfd> polled, clock::time_point now) {
  std::size_t i = 0;
  std::erase_if(clients_, [&](client& c) {
    const bool ready = i < polled.size() && polled[i].revents != 0;
    // Advances for kept and removed clients alike, to stay in step with polled.
    ++i;
    if (ready && !step(c)) return true;
    return now >= c.until;
  });
}

int turned_away::timeout_ms(clock::time_point now) const {
  if (clients_.empty()) return -1;
  const auto first = std::min_element(clients_.begin(), clients_.end(),
                                      [](const client& a, const client& b) { return a.until < b.until; });
  // Rounded up, so that poll does not wake just before the deadline and spin on a timeout of 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->until - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

}  // namespace fsrv::server
