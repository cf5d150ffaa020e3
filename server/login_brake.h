#pragma once

#include <cstdint>
#include <optional>

#include "server/config.h"

namespace fsrv::server {

// How many sessions whose client has not logged in yet run at once: MAX_UNAUTHENTICATED,
// by default half of MAX_CLIENTS (at least 1). A storm of guessers then holds at most
// that many places, the rest stay for clients that have logged in, and with the delay
// after each failed check the guessers cost at most about that many password checks a
// second. nullopt when it is not below MAX_CLIENTS: then MAX_CLIENTS alone bounds them,
// and nobody is turned away early (so MAX_CLIENTS=1 has no cap).
std::optional<unsigned> unauthenticated_cap(const server_config& config);

// Whether a new client is turned away, as OpenSSH's MaxStartups does it, when
// not_logged_in sessions have not logged in yet: none up to half of the cap, then each
// with a chance that rises evenly from 0 to 1 at the cap, and every one at the cap.
// draw is a uniformly random number: it decides between the two ends alone.
bool drop_new_client(unsigned not_logged_in, unsigned cap, std::uint32_t draw);

}  // namespace fsrv::server
