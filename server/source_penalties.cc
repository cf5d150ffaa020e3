/*
 * Keeps a debt in seconds for each client source and turns it into a period of refusal once it
 * reaches the minimum. Failed logins and sessions left without one both end in owe, which finds
 * the source through entries_, a hash map of iterators into the list by_age_; the two containers
 * change together. A login erases the source's entry, while refused only reads it. The parsing
 * half turns the exemption list into prefixes, which are tested before anything is owed.
 */
#include "server/source_penalties.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <string_view>

namespace fsrv::server {

namespace {

using std::chrono::seconds;

bool is_ipv4_mapped(const base::host_key& key) {
  return std::all_of(key.begin(), key.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
         key[10] == 0xff && key[11] == 0xff;
}

// One entry of an exemption list: an address of either family, "/bits" after it or not.
std::optional<address_prefix> parse_prefix(std::string_view entry) {
  const std::size_t slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  address_prefix prefix;
  unsigned most = 128;
  if (in_addr v4{}; ::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // IPv4 is stored in mapped form, ::ffff:a.b.c.d, so that holds can compare both families byte
    // by byte.
    prefix.address[10] = 0xff;
    prefix.address[11] = 0xff;
    std::memcpy(&prefix.address[12], &v4, 4);
    most = 32;
  } else if (in6_addr v6{}; ::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    std::memcpy(prefix.address.data(), v6.s6_addr, prefix.address.size());
  } else {
    return std::nullopt;
  }
  unsigned bits = most;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // The number must fill the rest of the entry: "/", "/8x" and "/33" after an IPv4 address all
    // fail.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        bits > most)
      return std::nullopt;
  }
  prefix.bits = bits + (128 - most);
  return prefix;
}

}  // namespace

base::host_key source_of(const base::host_key& address) {
  if (is_ipv4_mapped(address)) return address;
  base::host_key network = address;
  std::fill(network.begin() + 8, network.end(), std::uint8_t{0});
  return network;
}

std::string source_text(const base::host_key& source) {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_ipv4_mapped(source)) {
    ::inet_ntop(AF_INET, &source[12], text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, source.data(), text, sizeof text);
  return std::string(text) + "/64";
}

bool address_prefix::holds(const base::host_key& key) const {
  // Whole bytes are compared first, then the leading bits of the next: 116 bits are 14 bytes and a
  // mask of 0xf0.
  const unsigned whole = bits / 8;
  if (!std::equal(address.begin(), address.begin() + whole, key.begin())) return false;
  const unsigned rest = bits % 8;
  // With 128 bits this return also keeps the code below from reading a 17th byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address[whole] & mask) == (key[whole] & mask);
}

base::result<std::vector<address_prefix>, prefix_list_error> parse_prefix_list(
    const std::string& text) {
  std::vector<address_prefix> prefixes;
  constexpr std::string_view separators = " ,";
  std::size_t at = text.find_first_not_of(separators);
  while (at != std::string::npos) {
    // The last entry has no separator after it, so npos is brought down to the text's length.
    const std::size_t end = std::min(text.find_first_of(separators, at), text.size());
    const std::string_view entry = std::string_view(text).substr(at, end - at);
    const std::optional<address_prefix> prefix = parse_prefix(entry);
    if (!prefix) return prefix_list_error{std::string(entry)};
    prefixes.push_back(*prefix);
    at = text.find_first_not_of(separators, end);
  }
  return prefixes;
}

std::size_t source_penalties::key_hash::operator()(const base::host_key& key) const {
  std::size_t h = 0;
  for (const std::uint8_t b : key) h = h * 131 + b;
  return std::hash<std::size_t>{}(h);
}

// max_ is raised to at least min_, so the cap never shortens a first penalty.
source_penalties::source_penalties(const server_config& config, std::vector<address_prefix> exempt)
    : failed_seconds_(config.penalty_failed_login),
      no_login_seconds_(config.penalty_no_login),
      min_(config.penalty_min),
      max_(std::max(config.penalty_max, config.penalty_min)),
      capacity_(config.penalty_sources),
      exempt_(std::move(exempt)) {}

bool source_penalties::exempt(const base::host_key& source) const {
  return std::any_of(exempt_.begin(), exempt_.end(),
                     [&](const address_prefix& p) { return p.holds(source); });
}

std::optional<seconds> source_penalties::failed_login(const base::host_key& address,
                                                      clock::time_point now) {
  return owe(address, failed_seconds_, now);
}

std::optional<seconds> source_penalties::left_without_login(const base::host_key& address,
                                                            clock::duration held,
                                                            clock::time_point now) {
  // Part seconds are dropped: at a rate of 1, a place held for 0.9 s costs nothing and one held
  // for 120.7 s costs 120. The result is capped at a day.
  const auto whole = std::chrono::floor<seconds>(held).count();
  constexpr long long most = 24LL * 60 * 60;
  const long long owed = std::min<long long>(whole * no_login_seconds_, most);
  return owe(address, static_cast<unsigned>(std::max<long long>(owed, 0)), now);
}

std::optional<seconds> source_penalties::owe(const base::host_key& address, unsigned owed,
                                             clock::time_point now) {
  // Exemption is tested on the full address, before it is reduced to its /64, so a single IPv6
  // host can be exempt.
  if (owed == 0 || exempt(address)) return std::nullopt;
  const base::host_key source = source_of(address);
  auto found = entries_.find(source);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) {
      // The map entry goes first, because its key is read from the list node that pop_front
      // destroys.
      entries_.erase(by_age_.front().source);
      by_age_.pop_front();
    }
    by_age_.push_back({source, now, now, 0, now});
    found = entries_.emplace(source, std::prev(by_age_.end())).first;
  } else {
    // The newest last event goes last.
    by_age_.splice(by_age_.end(), by_age_, found->second);
  }
  entry& e = *found->second;
  e.last_event = now;
  // Quiet for the longest penalty after the last one: it starts again from the first.
  if (e.penalties > 0 && now >= e.refused_until + max_) e.penalties = 0;
  // Debt runs down by itself because it is stored as a moment. At 5 seconds a failure, failures
  // one second apart owe 5, 9, 13, then 17, so a minimum of 15 is reached at the fourth.
  e.owed_until = std::max(e.owed_until, now) + seconds(owed);
  // A session let in before the penalty may still fail meanwhile: that is owed for later.
  if (e.refused_until > now || e.owed_until - now < min_) return std::nullopt;
  // With a minimum of 15 and a maximum of 100 the penalties last 15, 30, 60, then 100 seconds. The
  // bound of 20 keeps the shift in range however high the count goes.
  const seconds length = std::min<seconds>(max_, min_ * (1LL << std::min(e.penalties, 20U)));
  ++e.penalties;
  e.refused_until = now + length;
  // The debt is spent on this penalty; what is added during the refusal counts towards the next.
  e.owed_until = now;
  return length;
}

void source_penalties::logged_in(const base::host_key& address) {
  const auto found = entries_.find(source_of(address));
  if (found == entries_.end()) return;
  // The list node goes first, while the map entry holding its iterator still exists.
  by_age_.erase(found->second);
  entries_.erase(found);
}

std::optional<seconds> source_penalties::refused(const base::host_key& address,
                                                 clock::time_point now) const {
  if (exempt(address)) return std::nullopt;
  const auto found = entries_.find(source_of(address));
  if (found == entries_.end() || found->second->refused_until <= now) return std::nullopt;
  // Whole seconds, rounded up: a refusal never says 0.
  return std::chrono::ceil<seconds>(found->second->refused_until - now);
}

}  // namespace fsrv::server
