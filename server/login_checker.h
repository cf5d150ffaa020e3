#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "server/password_checker.h"

// The login checker: a process of its own that alone reads the password file, so that
// the processes that parse what clients send never hold a password hash. Sessions ask it
// over channels of their own (server/checker_channel.h); it answers each as soon as its
// check is made, several at once, and reads nothing more from a channel whose check
// failed until the failed-login delay has passed, nor anything after a channel's third
// failed check: a session that sends whatever it likes guesses no faster than a client
// can. It ends on the signals that stop the server, or once the server has ended and no
// session is left to ask it.
namespace fsrv::server {

struct checker_settings {
  std::string password_file;
  unsigned failed_login_delay = 0;  // seconds
  unsigned workers = 1;             // checks made at once
  // The key of the fingerprints of password-file lines: the same for servers that accept
  // each other's session cookies; none, a random one for this checker's whole life, its
  // restarts included.
  std::optional<server::fingerprint_key> fingerprint_key{};
};

class login_checker {
 public:
  // Starts the checker process, before any session and with none of the server's
  // descriptors but the standard ones; nullopt (with the reason on the error output) when
  // it cannot be started (a random fingerprint key included).
  static std::optional<login_checker> start(const checker_settings& settings);

  // The checker's ends of channels not yet handed over, at most this many: beyond them a
  // checker is not keeping up at all.
  static constexpr std::size_t waiting_capacity = 1024;

  // The checker already running at the other end of control (a stand-in, in a test).
  static login_checker over(checker_settings settings, base::unique_fd control) {
    return {std::move(settings), std::move(control)};
  }

  // A new channel to the checker for one session. A checker found to have ended is
  // replaced first, with a trace line. The checker's end waits here when the control has
  // no room (it holds a few hundred, which many clients coming at once fill while a busy
  // machine has not yet run the checker), until hand_over gives it; the session's request
  // waits in the channel meanwhile. Invalid when no channel could be made (the error output says why): the
  // session's checks then get no answer.
  base::unique_fd open_channel();

  // Gives the checker the ends that wait, as many as the control has room for, waiting up
  // to timeout_ms (-1 for ever) for room for the first. A checker found to have ended
  // takes none: their sessions are told no answer, and the next channel starts a new one.
  void hand_over(int timeout_ms = 0);
  // Whether ends wait: the caller polls control_fd for POLLOUT, then calls hand_over.
  bool handing_over() const { return !waiting_.empty(); }

  // The descriptors that a session's process does not keep: the control and the ends
  // that wait (another session's end would let it answer in the checker's name).
  int control_fd() const { return control_.get(); }
  void descriptors(std::vector<int>& out) const;

 private:
  login_checker(checker_settings settings, base::unique_fd control)
      : settings_(std::move(settings)), control_(std::move(control)) {
    waiting_.reserve(waiting_capacity);
  }

  // Sends one end on the control without waiting; false with errno set when it did not go.
  bool send_end(const base::unique_fd& end) const;

  checker_settings settings_;
  base::unique_fd control_;  // hands the checker its end of each channel
  std::vector<base::unique_fd> waiting_;  // the oldest first
  bool ended_ = false;  // found to have ended: the next channel starts a new one
};

}  // namespace fsrv::server
