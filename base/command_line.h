#pragma once

#include <optional>

namespace fsrv::base {

// The command line of a program that takes no argument but "--help" and "--version": the
// exit status when the command line is all there is to do (the usage or "PROGRAM
// VERSION" printed on standard output, status 0; an unexpected argument and the usage on
// standard error, status 2), nullopt when the program is to start as usual. As with
// getopt, the first argument decides; whatever follows it does not count.
std::optional<int> handle_no_argument_options(int argc, char** argv, const char* program,
                                              const char* version, const char* usage);

}  // namespace fsrv::base
