#include "server/options.h"

#include <unistd.h>

#include <string_view>

#include "base/output.h"

namespace fsrv::server {
namespace {

constexpr const char* usage =
    "Usage: fsrv-server [--help | --version]\n"
    "Serves its working directory to fsrv-client, with the settings in ./config\n"
    "there, and traces every step on standard output. See fsrv-server(8).\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n";

}  // namespace

std::optional<int> handle_options(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  // The server takes no argument but these two, and, as with getopt, the first one
  // decides: whatever follows it does not count.
  const std::string_view first = argv[1];
  if (first == "--help") {
    base::print(STDOUT_FILENO, "%s", usage);
    return 0;
  }
  if (first == "--version") {
    base::print(STDOUT_FILENO, "fsrv-server %s\n", FSRV_VERSION);
    return 0;
  }
  base::print(STDERR_FILENO, "fsrv-server: unexpected argument '%s'\n%s", argv[1], usage);
  return 2;
}

}  // namespace fsrv::server
