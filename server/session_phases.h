#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace fsrv::server {

// Where each running session is, as the listener needs to know it to bound the sessions
// that have not logged in and to count only live ones from an address: one place per session in memory shared with the sessions,
// which the listener takes before it starts a session and frees once it has collected
// it, and into which the session alone writes while it runs. Telling costs the session
// one store, the listener no descriptor and no wait; a session that dies without a word
// is freed with its exit.
enum class session_phase : std::uint8_t { free, not_logged_in, logged_in, ended };

class session_phases {
 public:
  explicit session_phases(std::size_t places);
  ~session_phases();
  session_phases(const session_phases&) = delete;
  session_phases& operator=(const session_phases&) = delete;

  // False when the shared memory could not be had (errno tells why).
  bool ok() const { return phases_ != nullptr; }

  // The listener's side: a free place, now not_logged_in, or nullopt when none is free.
  std::optional<std::size_t> take();
  void release(std::size_t place);
  std::size_t count(session_phase phase) const;
  session_phase at(std::size_t place) const;

  // The session's side, on its own place.
  void set(std::size_t place, session_phase phase);

 private:
  using cell = std::atomic<session_phase>;
  static_assert(cell::is_always_lock_free, "shared between processes without a lock");
  cell* phases_ = nullptr;
  std::size_t places_ = 0;
};

}  // namespace fsrv::server
