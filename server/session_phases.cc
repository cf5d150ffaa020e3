/*
 * Keeps one slot of atomics per session in an anonymous shared mapping, so a forked session's
 * stores reach the listener without a lock or a message. take() claims a slot, the session's
 * setters write to it, the const readers look at it, and release() gives it back. The indexes are
 * not checked, so they must come from take().
 */
#include "server/session_phases.h"

#include <sys/mman.h>

#include <memory>

namespace fsrv::server {

session_phases::session_phases(std::size_t places) : places_(places) {
  // Shared, not copied, across the fork that starts each session.
  void* memory = ::mmap(nullptr, places * sizeof(place), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // places_ keeps its count here, so ok() must be checked before any other call.
  if (memory == MAP_FAILED) return;
  places_data_ = static_cast<place*>(memory);
  for (std::size_t i = 0; i < places_; ++i) std::construct_at(places_data_ + i);
}

session_phases::~session_phases() {
  if (places_data_) ::munmap(places_data_, places_ * sizeof(place));
}

// The check and the claim are separate steps, so only one process may take places.
std::optional<std::size_t> session_phases::take() {
  for (std::size_t i = 0; i < places_; ++i) {
    place& p = places_data_[i];
    if (p.phase.load(std::memory_order_acquire) == session_phase::free) {
      p.logged_in.store(false, std::memory_order_relaxed);
      p.failed_checks.store(0, std::memory_order_relaxed);
      p.answered.store(false, std::memory_order_relaxed);
      // Stored last, with release: a reader that acquires this phase also sees the cleared fields.
      p.phase.store(session_phase::not_logged_in, std::memory_order_release);
      return i;
    }
  }
  return std::nullopt;
}

// The other fields keep their values until the next take().
void session_phases::release(std::size_t place) {
  places_data_[place].phase.store(session_phase::free, std::memory_order_release);
}

std::size_t session_phases::count(session_phase phase) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < places_; ++i)
    if (places_data_[i].phase.load(std::memory_order_acquire) == phase) ++n;
  return n;
}

session_phase session_phases::at(std::size_t place) const {
  return places_data_[place].phase.load(std::memory_order_acquire);
}

bool session_phases::has_logged_in(std::size_t place) const {
  return places_data_[place].logged_in.load(std::memory_order_acquire);
}

unsigned session_phases::failed_checks(std::size_t place) const {
  return places_data_[place].failed_checks.load(std::memory_order_acquire);
}

bool session_phases::has_answered(std::size_t place) const {
  return places_data_[place].answered.load(std::memory_order_acquire);
}

void session_phases::note_answered(std::size_t place) {
  places_data_[place].answered.store(true, std::memory_order_release);
}

void session_phases::set(std::size_t place, session_phase phase) {
  // Never cleared here: after logged_in and then ended, has_logged_in() still returns true.
  if (phase == session_phase::logged_in)
    places_data_[place].logged_in.store(true, std::memory_order_release);
  places_data_[place].phase.store(phase, std::memory_order_release);
}

void session_phases::count_failed_check(std::size_t place) {
  places_data_[place].failed_checks.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace fsrv::server
