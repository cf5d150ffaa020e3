#include "announcer/options.h"

#include "base/command_line.h"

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
  return base::handle_no_argument_options(argc, argv, "fsrv-announcer", FSRV_VERSION, usage);
}

}  // namespace fsrv::announcer
