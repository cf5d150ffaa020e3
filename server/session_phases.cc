#include "server/session_phases.h"

#include <sys/mman.h>

#include <memory>

namespace fsrv::server {

session_phases::session_phases(std::size_t places) : places_(places) {
  // Shared, not copied, across the fork that starts each session.
  void* memory = ::mmap(nullptr, places * sizeof(cell), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  phases_ = static_cast<cell*>(memory);
  for (std::size_t i = 0; i < places_; ++i) std::construct_at(phases_ + i, session_phase::free);
}

session_phases::~session_phases() {
  if (phases_) ::munmap(phases_, places_ * sizeof(cell));
}

std::optional<std::size_t> session_phases::take() {
  for (std::size_t i = 0; i < places_; ++i)
    if (phases_[i].load(std::memory_order_acquire) == session_phase::free) {
      phases_[i].store(session_phase::not_logged_in, std::memory_order_release);
      return i;
    }
  return std::nullopt;
}

void session_phases::release(std::size_t place) {
  phases_[place].store(session_phase::free, std::memory_order_release);
}

std::size_t session_phases::count(session_phase phase) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < places_; ++i)
    if (phases_[i].load(std::memory_order_acquire) == phase) ++n;
  return n;
}

session_phase session_phases::at(std::size_t place) const {
  return phases_[place].load(std::memory_order_acquire);
}

void session_phases::set(std::size_t place, session_phase phase) {
  phases_[place].store(phase, std::memory_order_release);
}

}  // namespace fsrv::server
