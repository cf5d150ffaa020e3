#include "server/client_origin.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/io.h"
#include "server/output.h"

namespace fsrv::server {

proxy_senders::proxy_senders(const server_config& config)
    : listed_(std::move(parse_prefix_list(config.proxy_from)).value_or(std::vector<address_prefix>{})) {}

bool proxy_senders::trusts(const base::socket_address& peer) const {
  const base::host_key key = base::key_of(peer);
  return std::any_of(listed_.begin(), listed_.end(),
                     [&key](const address_prefix& p) { return p.holds(key); });
}

origin_state origin_reader::refuse(const char* reason) {
  reason_ = reason;
  return state_ = origin_state::refused;
}

origin_state origin_reader::step(int fd) {
  // Each turn reads a byte or more, or ends the step: the fixed part, the rest, and the
  // look after a LOCAL header, as far as they have come.
  while (state_ == origin_state::reading) {
    if (got_ == size_) {
      // A LOCAL header is the balancer's own connection: a health check that closes now,
      // or one that goes on to ask something.
      std::uint8_t next = 0;
      const ssize_t n = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return state_;
      return state_ = n > 0 ? origin_state::known : origin_state::health_check;
    }
    // Exactly the bytes of the header: what comes after it is the client's.
    const ssize_t n = ::recv(fd, header_.data() + got_, size_ - got_, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return state_;
    if (n <= 0) {
      // A check that connects and goes (HAProxy resets its checks' connections).
      if (got_ == 0 && (n == 0 || errno == ECONNRESET)) return state_ = origin_state::health_check;
      return refuse(protocol::describe(protocol::proxy_fault::truncated));
    }
    got_ += static_cast<std::size_t>(n);
    const std::span<const std::uint8_t> got(header_.data(), got_);
    if (got_ < protocol::proxy_header_fixed_size) {
      // A peer that speaks at once without a header is refused at once.
      if (protocol::match_signature(got) == protocol::signature_match::no)
        return refuse(protocol::describe(protocol::proxy_fault::bad_signature));
      continue;
    }
    if (got_ == protocol::proxy_header_fixed_size) {
      const base::result<std::size_t, protocol::proxy_fault> size = protocol::proxy_header_size(got);
      if (!size) return refuse(protocol::describe(size.failure()));
      size_ = *size;
    }
    if (got_ < size_) continue;
    const base::result<protocol::proxy_header, protocol::proxy_fault> header =
        protocol::parse_proxy_header(got);
    if (!header) return refuse(protocol::describe(header.failure()));
    if (header->source) {
      client_ = *header->source;
      return state_ = origin_state::known;
    }
  }
  return state_;
}

namespace {

// Each round that finds the socket readable reads a byte or ends.
constexpr std::size_t reader_rounds =
    protocol::proxy_header_fixed_size + protocol::proxy_header_max_length + 2;

// Done with reading client's header: traced, and the client's address in client when it
// is to be served.
bool conclude(accepted_client& client, const origin_reader& reader) {
  const std::string balancer = base::address_text(client.address);
  switch (reader.state()) {
    case origin_state::known:
      client.through = client.address;
      client.address = reader.client();
      trace_connected(client);
      return true;
    case origin_state::health_check:
      trace("\nHealth check from %s\n", balancer.c_str());
      return false;
    case origin_state::refused:
      trace("\nRefused %s: %s\n", balancer.c_str(), reader.reason());
      return false;
    case origin_state::reading:
      trace("\nRefused %s: no PROXY header in time\n", balancer.c_str());
      return false;
  }
  return false;
}

}  // namespace

bool await_origin(accepted_client& client,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  origin_reader reader(client.address);
  for (std::size_t round = 0;
       round < reader_rounds && reader.step(client.fd.get()) == origin_state::reading; ++round)
    if (base::wait_ready(client.fd.get(), POLLIN, deadline) != 1) break;
  return conclude(client, reader);
}

bool sends_unasked_header(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (base::wait_ready(fd, POLLIN, deadline) != 1) return false;
  std::array<std::uint8_t, protocol::proxy_signature.size()> first{};
  const ssize_t n = ::recv(fd, first.data(), first.size(), MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && protocol::match_signature(std::span(first.data(), static_cast<std::size_t>(n))) ==
                      protocol::signature_match::whole;
}

void awaited_origins::add(accepted_client client, std::optional<clock::time_point> deadline) {
  origin_reader reader(client.address);
  held_.push_back({std::move(client), reader, deadline});
}

void awaited_origins::watch(std::vector<pollfd>& fds) const {
  for (const awaited& a : held_) fds.push_back({a.client.fd.get(), POLLIN, 0});
}

void awaited_origins::descriptors(std::vector<int>& fds) const {
  for (const awaited& a : held_) fds.push_back(a.client.fd.get());
}

void awaited_origins::serve(std::span<const pollfd> polled, clock::time_point now,
                            std::vector<accepted_client>& ready) {
  std::size_t i = 0;
  std::erase_if(held_, [&](awaited& a) {
    const bool readable = i < polled.size() && polled[i].revents != 0;
    ++i;
    if (readable) a.reader.step(a.client.fd.get());
    if (a.reader.state() == origin_state::reading && (!a.deadline || now < *a.deadline))
      return false;
    if (conclude(a.client, a.reader)) ready.push_back(std::move(a.client));
    return true;
  });
}

int awaited_origins::timeout_ms(clock::time_point now) const {
  std::optional<clock::time_point> first;
  for (const awaited& a : held_)
    if (a.deadline && (!first || *a.deadline < *first)) first = a.deadline;
  if (!first) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - now).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

}  // namespace fsrv::server
