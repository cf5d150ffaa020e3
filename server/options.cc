/*
 * Settles the command line before the server sets anything up: the arguments go to a base helper
 * with the program's name, version and usage text, and main exits with the status if one comes
 * back.
 */
#include "server/options.h"

#include "base/command_line.h"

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
  return base::handle_no_argument_options(argc, argv, "fsrv-server", FSRV_VERSION, usage);
}

}  // namespace fsrv::server
