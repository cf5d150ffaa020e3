#pragma once

#include <optional>

#include "base/net.h"

namespace fsrv::announcer {

// What the command line sets: the local address to listen on; none for every IPv4
// address.
struct announcer_options {
  std::optional<base::socket_address> bind_address;
};

// What the command line asks for: to announce with these options, or only the exit status
// it has already been answered with.
struct command_line {
  std::optional<announcer_options> run;
  int status = 0;
};

// The announcer's command line: "--bind-address ADDR" (or "--bind-address=ADDR"),
// "--help" or "--version". The help or the version is printed on standard output, status
// 0; anything else, a missing value or a value that is no address, prints the reason and
// the usage on the error output, status 2. As with getopt, the options are read in order
// up to the first argument that is none, and the first of them that answers decides.
command_line read_command_line(int argc, char** argv);

}  // namespace fsrv::announcer
