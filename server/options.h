#pragma once

#include <optional>

namespace fsrv::server {

// The server's command line: nothing, "--help" or "--version". Returns the exit status
// when the command line is all there is to do (the help or the version printed, or the
// usage for a wrong argument); nullopt when the server is to start as usual.
std::optional<int> handle_options(int argc, char** argv);

}  // namespace fsrv::server
