#pragma once

#include <optional>
#include <vector>

#include "client/commands.h"
#include "client/credentials.h"
#include "client/options.h"
#include "client/output.h"
#include "client/session.h"

namespace fsrv::client {

// A run of commands, ready before anything is sent: the commands and who logs in.
struct script {
  std::vector<command> commands;
  credentials login;
  bool keep_going = false;
  bool quiet = false;
  bool long_listing = false;  // every ls as ls -l
  // The menu's texts of each step on the error output.
  bool verbose = false;
  // TLS was asked for: a connection lost at the login is then no sign of a TLS server.
  bool tls = false;
};

// The output of a run of commands by its options: standard output for what ls lists, the
// menu's texts dropped or, with --verbose, on the error output.
output_mode commands_output(const client_options& options);

// Reads the commands (from the command line, or the batch file with the line of a fault)
// and the credentials. nullopt when something would not do: it has been said to out,
// and the run ends with exit_status::usage before it connects.
std::optional<script> prepare_script(const client_options& options, const output& out);

// What a run of commands came to: its exit status, or (busy) that the server turned it
// away at the login, nothing said yet and the connection closed: its caller may try
// again.
struct script_result {
  int status = 0;
  bool busy = false;
};

// Runs the commands in the logged-out session of context, its connection made: logs in
// once (the password wiped as soon as the login is done; one the server was too busy
// for keeps it for the next try), runs each command in turn, stops at the first that
// fails (unless keep_going, as long as the session can go on), logs out. Each failure is
// said in one line on the error output, each transfer done in a summary line there. The
// exit status is that of the first failure, or exit_status::done.
script_result run_script(client_context& context, script& run);

}  // namespace fsrv::client
