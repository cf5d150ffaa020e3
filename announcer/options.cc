#include "announcer/options.h"

#include <unistd.h>

#include <string_view>

#include "base/output.h"

namespace fsrv::announcer {
namespace {

constexpr const char* usage =
    "Usage: fsrv-announcer [--help | --version]\n"
    "Tells every client that connects on TCP port 15000 the file service's port\n"
    "(\"01\" for 15001), one line of trace each. See fsrv-announcer(8).\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

std::optional<int> handle_options(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  // The announcer takes no argument but these two, and, as with getopt, the first one
  // decides: whatever follows it does not count.
  const std::string_view first = argv[1];
  if (first == "--help") {
    base::print(STDOUT_FILENO, "%s", usage);
    return 0;
  }
  if (first == "--version") {
    base::print(STDOUT_FILENO, "fsrv-announcer %s\n", FSRV_VERSION);
    return 0;
  }
  base::print(STDERR_FILENO, "fsrv-announcer: unexpected argument '%s'\n%s", argv[1], usage);
  return 2;
}

}  // namespace fsrv::announcer
