#include "server/login_brake.h"

#include <algorithm>

namespace fsrv::server {

std::optional<unsigned> unauthenticated_cap(const server_config& config) {
  const unsigned chosen = config.max_unauthenticated != 0 ? config.max_unauthenticated
                                                          : std::max(1U, config.max_clients / 2);
  if (chosen >= config.max_clients) return std::nullopt;
  return chosen;
}

bool drop_new_client(unsigned not_logged_in, unsigned cap, std::uint32_t draw) {
  if (not_logged_in >= cap) return true;
  const unsigned start = cap / 2;
  if (not_logged_in <= start) return false;
  // (not_logged_in - start) chances in (cap - start); the bias of the remainder is below
  // one in four million for caps up to 1024.
  return draw % (cap - start) < not_logged_in - start;
}

}  // namespace fsrv::server
