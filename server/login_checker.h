#pragma once

#include <optional>
#include <string>
#include <utility>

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

  // A new channel to the checker for one session. A checker found to have ended is
  // replaced first, with a trace line. Invalid when no channel could be made (the error
  // output says why): the session's checks then get no answer.
  base::unique_fd open_channel();

  // The descriptor that a session's process does not keep.
  int control_fd() const { return control_.get(); }

 private:
  login_checker(checker_settings settings, base::unique_fd control)
      : settings_(std::move(settings)), control_(std::move(control)) {}

  checker_settings settings_;
  base::unique_fd control_;  // hands the checker its end of each channel
};

}  // namespace fsrv::server
