#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/output.h"
#include "client/transfer_events.h"
#include "protocol/client_dialect.h"
#include "protocol/connection.h"
#include "protocol/requests.h"
#include "protocol/sized_stream.h"
#include "protocol/stream.h"

namespace fsrv::client {

// The session with the file service: the connection, the 50-byte message buffer used
// for every request and reply, the dialect it speaks, and the upload it has not confirmed.
struct client_session {
  protocol::connection conn;
  char message[protocol::message_size] = {};
  // What the session speaks: the plain protocol until the server takes an offer at the
  // login, the dialect of the offer taken from then on until the session ends.
  std::unique_ptr<protocol::client_dialect> dialect = protocol::make_plain_client_dialect();
  // The last upload while no reply has come since: the server reads the next request
  // only once it has stored it, and ends the session when it discards it instead.
  std::string unconfirmed_upload;

  // The socket to watch while waiting for input: only while an upload is unconfirmed.
  int watched_socket() const {
    return conn.open() && !unconfirmed_upload.empty() ? conn.fd() : -1;
  }
};

// How the user wants transfers made: the options, and the menu's setting of verify.
struct transfer_settings {
  // A download that grows past this many bytes is abandoned; none: no limit.
  std::optional<std::uint64_t> max_filesize;
  // How long the server may keep silent (the socket's time limit), in seconds, to say so.
  unsigned reply_timeout = 0;
  // Whether the 'u' requests offer a dialect (not with --plain-protocol).
  bool offer_extension = true;
  // Every transfer of a session whose dialect verifies is verified (--verify, or the
  // menu's setting): a SHA-256 digest of the whole file from the sender, compared before
  // the file counts.
  bool verify = false;
  // Parts of cut downloads, and cut uploads the server kept, are continued (--resume).
  bool resume = false;
};

// What the menu entries and the commands share: the session, the settings, where their
// texts and the transfers' reports go, and whether a transfer failed its verification.
struct client_context {
  client_session session;
  transfer_settings settings;
  // Where the texts of the login and of the session's end go, as the front end in charge
  // says (set by the program before it connects).
  output out;
  // Where transfers report, set by the front end in charge (the menu or a run of
  // commands) before the first of them.
  transfer_events* events = nullptr;
  // A transfer's digest was not the other side's: the menu ends with a failure.
  bool verification_failed = false;
};

// How a session after the connection set-up ended. Decided where it happened, carried up
// to the client's main, which says so, closes and picks the exit status.
enum class session_end {
  quit,             // the user chose Quit
  end_of_input,     // standard input ended at a prompt
  connection_lost,  // a send failed, a reply or stream never came whole, the server
                    // kept silent past the time limit, or it ended the session while the
                    // client waited for input
  transfer_failed,  // a transfer given up midway, reported already: a local read failed
                    // mid-upload (the marker never sent), or a download outgrew the size
                    // limit or the local disk (the rest of its stream never read)
  login_failed,     // three tries were refused
  server_busy,      // the server turned the client away for now
  malformed_answer,  // an answer the session's dialect does not have: the server is
                     // out of step or broken
};

// How a session ended, and for a malformed answer what was wrong with it.
struct session_ending {
  // Not explicit: a function returns how the session ended as it is.
  // cppcheck-suppress noExplicitConstructor
  session_ending(session_end h, std::string what = {}) : how(h), malformed(std::move(what)) {}
  bool operator==(session_end h) const { return how == h; }

  session_end how;
  std::string malformed;
};

// Why the connection was lost, in one text for each reason (the server went silent, it
// ended the session over an unconfirmed upload, or simply lost): a run of commands says
// it as it is, the menu in a line of its own that begins with a capital and, where the
// client gives up on its own, ends "...exiting !!".
struct lost_account {
  std::string text;
  bool menu_exits = true;
};
lost_account why_lost(const client_context& context);

// Ends the session as how says: the closing message, the quit request where the server
// still expects one, the connection closed. Returns the exit status; end of input gives
// end_of_input_status (it depends on whether the user had logged in).
int end_session(client_context& context, const session_ending& how, int end_of_input_status);

}  // namespace fsrv::client
