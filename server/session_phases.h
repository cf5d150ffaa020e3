#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace fsrv::server {

// Where each running session is, as the listener needs to know it to bound the sessions
// that have not logged in, to count only live ones from an address and to penalise the
// sources whose logins fail: one place per session in memory shared with the sessions,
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
  bool ok() const { return places_data_ != nullptr; }

  // The listener's side: a free place, now not_logged_in, or nullopt when none is free.
  std::optional<std::size_t> take();
  void release(std::size_t place);
  std::size_t count(session_phase phase) const;
  session_phase at(std::size_t place) const;
  // Whether the session's client has logged in at all (it may have ended since), and its
  // failed password checks so far.
  bool has_logged_in(std::size_t place) const;
  unsigned failed_checks(std::size_t place) const;
  // Whether the session has answered a whole request of its client (an HTTP session, whose
  // pages and files for a browser that has not logged in yet need no login): its client
  // did not just hold a place.
  bool has_answered(std::size_t place) const;

  // The session's side, on its own place. A failed check is counted before its client
  // hears of it, as the login is.
  void set(std::size_t place, session_phase phase);
  void count_failed_check(std::size_t place);
  void note_answered(std::size_t place);

 private:
  struct place {
    std::atomic<session_phase> phase{session_phase::free};
    std::atomic<bool> logged_in{false};
    std::atomic<std::uint16_t> failed_checks{0};
    std::atomic<bool> answered{false};
  };
  static_assert(std::atomic<session_phase>::is_always_lock_free &&
                    std::atomic<std::uint16_t>::is_always_lock_free &&
                    std::atomic<bool>::is_always_lock_free,
                "shared between processes without a lock");
  place* places_data_ = nullptr;
  std::size_t places_ = 0;
};

}  // namespace fsrv::server
