/*
 * Turns the argument vector into either options to run with or an exit status for a command line
 * already answered. Each pass of the loop takes one option from the reader, and the row it reports
 * indexes the same table the reader was built from. Help, version and refusals return at once, so
 * a mistake after them is never reached.
 */
#include "announcer/options.h"

#include <unistd.h>

#include <string>

#include "base/command_line.h"
#include "base/output.h"

namespace fsrv::announcer {
namespace {

constexpr const char* usage =
    "Usage: fsrv-announcer [--bind-address ADDRESS] [--help | --version]\n"
    "Tells every client that connects on TCP port 15000 the file service's port\n"
    "(\"01\" for 15001), one line of trace each. See fsrv-announcer(8).\n"
    "\n"
    "  --bind-address ADDRESS  listen on this local address alone: IPv4 in dotted-decimal\n"
    "                          form or IPv6 (\"::\" for every address of both families);\n"
    "                          default: every IPv4 address\n"
    "  --help                  show this help and exit\n"
    "  --version               show the version and exit\n";

constexpr const char* address_wanted =
    "an IPv4 address in dotted-decimal form or an IPv6 address";

// These values index options, so both must keep the same order: "--help" comes back as row 1,
// which is help_row.
enum row { bind_address_row, help_row, version_row };
constexpr base::option_entry options[] = {
    {"bind-address", 0, true},
    {"help"},
    {"version"},
};

// The reason a command line is not taken, and the usage, on the error output.
command_line refused(const std::string& reason) {
  base::print(STDERR_FILENO, "fsrv-announcer: %s\n%s", reason.c_str(), usage);
  return {std::nullopt, 2};
}

std::string quoted(const char* text) { return "'" + std::string(text) + "'"; }

}  // namespace

command_line read_command_line(int argc, char** argv) {
  announcer_options chosen;
  // The final true stops reading at the first argument that is no option: "x --help" is refused
  // for 'x', and the help is not printed.
  base::option_reader reader(argc, argv, options, true);
  for (;;) {
    const base::option_found found = reader.next();
    switch (found.kind) {
      case base::option_found::what::end:
        if (reader.first_argument() < argc)
          return refused("unexpected argument " + quoted(argv[reader.first_argument()]));
        return {chosen, 0};
      case base::option_found::what::unknown:
        return refused("unexpected argument " + quoted(found.as_typed.c_str()));
      case base::option_found::what::missing_value:
        return refused("--" + std::string(options[found.row].name) + " needs " + address_wanted);
      case base::option_found::what::option:
        break;
    }
    if (found.row == help_row) {
      base::print(STDOUT_FILENO, "%s", usage);
      return {std::nullopt, 0};
    }
    if (found.row == version_row) {
      base::print(STDOUT_FILENO, "fsrv-announcer %s\n", FSRV_VERSION);
      return {std::nullopt, 0};
    }
    // Only bind_address_row gets this far, so a new row needs its own branch above. The row takes
    // a value, so found.value is not null; a repeated option replaces the earlier address.
    chosen.bind_address = base::parse_ip(found.value);
    if (!chosen.bind_address)
      return refused(std::string("--bind-address needs ") + address_wanted + ", not " +
                     quoted(found.value));
  }
}

}  // namespace fsrv::announcer
