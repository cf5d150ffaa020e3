#pragma once

namespace fsrv::client {

// The exit statuses of a run of commands (on the command line or from --batch), for
// scripts to act on. The menu keeps its own: 0 after Quit, 255 for everything else.
enum class exit_status : int {
  done = 0,        // every command was done
  usage = 2,       // the command line, a batch file or the credentials would not do;
                   // nothing was sent
  connection = 3,  // the announcer or the file service could not be reached, or the TLS
                   // asked for could not be had
  login = 4,       // the server refused the user name or the password
  refused = 5,     // the server refused a command (a missing file, no right to it, ...)
  local_file = 6,  // a local file could not be read, written or stored
  transfer = 7,    // a command was cut or failed midway: the connection was lost or the
                   // server went silent during it, an upload was not stored, a download
                   // outgrew --max-filesize or the server could not finish it
  unverifiable = 8,  // --verify was asked of a session that cannot verify (the plain
                     // protocol: --plain-protocol, or a server that speaks no other);
                     // no transfer was made
};

// One row per status: its number and what it means, for --help.
struct exit_status_row {
  exit_status status;
  const char* meaning;
};

inline constexpr exit_status_row exit_statuses[] = {
    {exit_status::done, "every command was done"},
    {exit_status::usage, "a wrong command line or batch file, or no credentials; nothing sent"},
    {exit_status::connection, "no connection to the announcer or the file service, or no TLS"},
    {exit_status::login, "the login was refused"},
    {exit_status::refused, "the server refused a command"},
    {exit_status::local_file, "a local file could not be read, written or stored"},
    {exit_status::transfer, "a command was cut or failed midway"},
    {exit_status::unverifiable, "--verify, but the session is plain and can verify nothing"},
};

inline constexpr int code(exit_status s) { return static_cast<int>(s); }

}  // namespace fsrv::client
