#include "base/command_line.h"

#include <unistd.h>

#include <string_view>

#include "base/output.h"

namespace fsrv::base {

std::optional<int> handle_no_argument_options(int argc, char** argv, const char* program,
                                              const char* version, const char* usage) {
  if (argc <= 1) return std::nullopt;
  const std::string_view first = argv[1];
  if (first == "--help") {
    print(STDOUT_FILENO, "%s", usage);
    return 0;
  }
  if (first == "--version") {
    print(STDOUT_FILENO, "%s %s\n", program, version);
    return 0;
  }
  print(STDERR_FILENO, "%s: unexpected argument '%s'\n%s", program, argv[1], usage);
  return 2;
}

}  // namespace fsrv::base
