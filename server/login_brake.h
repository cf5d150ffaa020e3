#pragma once

#include <cstdint>
#include <optional>

#include "server/config.h"

namespace fsrv::server {

// The brake on sessions whose client has not logged in yet, as OpenSSH's MaxStartups
// start:rate:full: below start none is turned away; from start each new client is turned
// away with a chance of rate percent, rising evenly to all at full.
struct login_brake {
  unsigned start = 10;
  unsigned rate = 30;  // percent
  unsigned full = 100;
};

// The brake that holds for config: full is MAX_UNAUTHENTICATED, by default 100 or
// MAX_CLIENTS if fewer; start is UNAUTHENTICATED_DROP_START (10), no more than full.
// nullopt when nobody can be turned away early: MAX_UNAUTHENTICATED set to MAX_CLIENTS
// or more (the switch that turns the brake off), a start not below MAX_CLIENTS (a new
// client is accepted only while fewer sessions run), or MAX_CLIENTS=1.
std::optional<login_brake> brake_of(const server_config& config);

// Whether a new client is turned away when not_logged_in sessions have not logged in
// yet. draw is a uniformly random number: it decides between the two ends alone.
bool drop_new_client(unsigned not_logged_in, const login_brake& brake, std::uint32_t draw);

}  // namespace fsrv::server
