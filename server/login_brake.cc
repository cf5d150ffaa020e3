#include "server/login_brake.h"

#include <algorithm>

namespace fsrv::server {

std::optional<login_brake> brake_of(const server_config& config) {
  if (config.max_clients <= 1) return std::nullopt;
  if (config.max_unauthenticated >= config.max_clients) return std::nullopt;
  login_brake brake;
  brake.full = config.max_unauthenticated != 0 ? config.max_unauthenticated
                                               : std::min(100U, config.max_clients);
  brake.start = std::min(config.unauthenticated_drop_start, brake.full);
  brake.rate = std::min(config.unauthenticated_drop_rate, 100U);
  if (brake.start >= config.max_clients) return std::nullopt;
  return brake;
}

bool drop_new_client(unsigned not_logged_in, const login_brake& brake, std::uint32_t draw) {
  if (not_logged_in >= brake.full) return true;
  if (not_logged_in < brake.start) return false;
  // In hundredths of a chance over the span from start to full: rate at start, then
  // evenly up to all. The bias of the remainder is below one in forty thousand for spans
  // up to 1024.
  const std::uint32_t span = brake.full - brake.start;
  const std::uint32_t round = 100 * span;
  const std::uint32_t chances = brake.rate * span + (100 - brake.rate) * (not_logged_in - brake.start);
  return draw % round < chances;
}

}  // namespace fsrv::server
