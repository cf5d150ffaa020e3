#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/output.h"

namespace fsrv::client {

// What the command line sets for a session.
struct client_options {
  std::string address;   // the server's host name or address as typed
  bool no_wait = false;  // connect without the two pauses after the announcer
  // The file service's port: set, the client connects to it at once, without the
  // announcer and without the pauses; unset, it asks the announcer on announcer_port and
  // connects to 15001.
  std::optional<std::uint16_t> service_port;
  std::uint16_t announcer_port = 15000;
  bool tls = false;      // speak TLS to the file service
  bool plain_protocol = false;  // never offer a dialect at login
  // Where the session can: every transfer verified by the SHA-256 digest of the whole
  // file; cut downloads and uploads continued where they stopped.
  bool verify = false;
  bool resume = false;
  bool long_listing = false;  // every ls lists each entry's details, as ls -l
  std::optional<std::string> ca_file;  // trust only these certificates (implies tls)
  // A download that grows past this many bytes is abandoned; none: no limit.
  std::optional<std::uint64_t> max_filesize;
  // Seconds each connect may take, the TLS handshake included; 0: no limit.
  unsigned connect_timeout = 30;
  // Seconds the client waits for the announcer or the file service to send (or take)
  // a byte while it expects one; 0: no limit. Never a wait for the user's typing.
  unsigned reply_timeout = 30;
  // Seconds a run of commands goes on trying again while the server says it is busy;
  // 0: it gives up at the first refusal.
  unsigned retry_busy = 60;

  // A run of commands in place of the menu (client/script_session.h).
  std::vector<std::string> command_words;  // the words after the address
  std::optional<std::string> batch_file;   // --batch FILE, "-" for standard input
  bool keep_going = false;                 // go on after a command that failed
  bool quiet = false;                      // errors only: no summaries, no progress
  bool verbose = false;                    // the menu's trace on the error output
  std::optional<std::string> user;           // --user NAME
  std::optional<std::string> password_file;  // --password-file FILE

  bool runs_commands() const { return !command_words.empty() || batch_file.has_value(); }
};

// The largest time limit the command line takes, in seconds (its milliseconds fit an int).
inline constexpr unsigned max_timeout = 2147483;

// What the command line asks for: a session with these options, or only the exit status
// it has already been answered with (the help, the version, or a usage message).
struct command_line {
  std::optional<client_options> session;
  int status = 0;
};

// Reads options and the address, in any order, as getopt_long does ("--name VALUE",
// "--name=VALUE", a letter for some: "-p 15001"); "--" ends the options. The words after
// the address are commands when the first of them is a command word (ls, get, put).
// --help and --version print on standard output (status 0); an unknown option, a value
// missing or not taken, or an option that goes with commands alone without them, prints
// the usage on the error output (status 2); no address or more than one prints the usage
// line on standard output (status 255), but for --batch (status 2). The program's name,
// argv[0], is in the usage line. argv may be put in another order.
command_line read_command_line(int argc, char** argv);

// A port as --port takes it: decimal digits naming 1 to 65535; nullopt for anything else.
std::optional<std::uint16_t> read_port(std::string_view text);

// The usage line for a command line that does not name one address, said to out.
void say_usage(const char* program, const output& out);

}  // namespace fsrv::client
