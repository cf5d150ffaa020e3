#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/net.h"
#include "server/config.h"

namespace fsrv::server {

// Where a client comes from, as penalties count it: an IPv4 address whole, an IPv6
// address by its /64 (one host or one site's network hands out the rest at will).
base::host_key source_of(const base::host_key& address);
// The source as the trace names it: "192.0.2.7", "2001:db8:1:2::/64".
std::string source_text(const base::host_key& source);

// An address with the number of leading bits that count, over the 16-byte key of
// base::key_of (an IPv4 prefix counts from the 97th bit).
struct address_prefix {
  base::host_key address{};
  unsigned bits = 128;
  bool holds(const base::host_key& key) const;
};

// The addresses and prefixes of a list like "192.0.2.10, 10.0.0.0/8 2001:db8::/32",
// separated by spaces or commas; nullopt, with the entry that would not do, when one is
// not an address of either family with an optional prefix length that fits it.
struct prefix_list_error {
  std::string entry;
};
base::result<std::vector<address_prefix>, prefix_list_error> parse_prefix_list(
    const std::string& text);

// What the sources whose clients fail to log in owe, as OpenSSH's PerSourcePenalties:
// each failed password check adds PENALTY_FAILED_LOGIN seconds, each session that ends
// (closed, timed out) without a login or a failed check PENALTY_NO_LOGIN for every whole
// second it held its place (a client that looks and goes at once, a balancer's check,
// costs nothing; one that holds a place until the login limit costs that limit); what
// is owed runs down as time passes. Once it reaches PENALTY_MIN the source is refused at accept
// for PENALTY_MIN seconds, and each time after for twice as long as before, up to
// PENALTY_MAX; a source that stays quiet for PENALTY_MAX after its penalty starts again
// from the first. A login from the source forgets all of it. At most PENALTY_SOURCES
// sources are remembered, the one whose last event is oldest making room for a new one.
// Exempt sources are never penalised.
class source_penalties {
 public:
  using clock = std::chrono::steady_clock;

  source_penalties(const server_config& config, std::vector<address_prefix> exempt);

  // Whether either event adds anything at all.
  bool active() const { return failed_seconds_ + no_login_seconds_ > 0; }

  // A failed password check, or a session that ended without a login or a failed check
  // after it held its place for held, from address. The length of the penalty it
  // started, when it started one.
  std::optional<std::chrono::seconds> failed_login(const base::host_key& address,
                                                   clock::time_point now);
  std::optional<std::chrono::seconds> left_without_login(const base::host_key& address,
                                                         clock::duration held,
                                                         clock::time_point now);
  // A client from address logged in.
  void logged_in(const base::host_key& address);

  // How long address is refused still: nullopt when it is not.
  std::optional<std::chrono::seconds> refused(const base::host_key& address,
                                              clock::time_point now) const;

  std::size_t remembered() const { return entries_.size(); }

 private:
  struct entry {
    base::host_key source;
    clock::time_point owed_until;     // what is owed runs down to this moment
    clock::time_point refused_until;
    unsigned penalties = 0;           // given since the source was last quiet
    clock::time_point last_event;
  };
  using order = std::list<entry>;  // the oldest last event first

  std::optional<std::chrono::seconds> owe(const base::host_key& address, unsigned seconds,
                                          clock::time_point now);
  bool exempt(const base::host_key& source) const;

  unsigned failed_seconds_;
  unsigned no_login_seconds_;
  std::chrono::seconds min_;
  std::chrono::seconds max_;
  std::size_t capacity_;
  std::vector<address_prefix> exempt_;
  order by_age_;
  struct key_hash {
    std::size_t operator()(const base::host_key& key) const;
  };
  std::unordered_map<base::host_key, order::iterator, key_hash> entries_;
};

}  // namespace fsrv::server
