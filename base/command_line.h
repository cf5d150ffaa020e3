#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <getopt.h>

namespace fsrv::base {

// The command line of a program that takes no argument but "--help" and "--version": the
// exit status when the command line is all there is to do (the usage or "PROGRAM
// VERSION" printed on standard output, status 0; an unexpected argument and the usage on
// standard error, status 2), nullopt when the program is to start as usual. As with
// getopt, the first argument decides; whatever follows it does not count.
std::optional<int> handle_no_argument_options(int argc, char** argv, const char* program,
                                              const char* version, const char* usage);

// One option of a program's table: its long name (without "--"), its one-letter name
// (0 for none), whether it takes a value ("--name VALUE", "--name=VALUE", "-n VALUE",
// "-nVALUE"), and whether its name must be typed in full: one that a slip of the fingers
// must never reach by a shortened name.
struct option_entry {
  const char* name;
  char letter = 0;
  bool takes_value = false;
  bool whole_name = false;
};

// What reading the next option found.
struct option_found {
  enum class what { option, missing_value, unknown, end };
  what kind = what::end;
  std::size_t row = 0;          // option, missing_value: the option's row in the table
  const char* value = nullptr;  // option: its value, when it takes one
  // unknown: the argument, or "-x" for a letter; for the shortened name of a whole_name
  // option, "--" and the name as typed, without its value.
  std::string as_typed;
};

// Reads a command line's options in order with getopt_long, as GNU programs do (a long
// name may be shortened to a prefix that names one option alone, but for a whole_name
// one, whose shortened name is unknown; "--" ends the options),
// without a word of its own: the caller says what is wrong. With stop_at_argument the
// options end at the first argument that is none ("+" of getopt); otherwise the
// arguments may stand among the options and are gathered behind them. One reader at a
// time: getopt keeps its place in globals, which the reader starts afresh.
class option_reader {
 public:
  option_reader(int argc, char** argv, std::span<const option_entry> table, bool stop_at_argument);

  option_found next();
  // After the end: the arguments that are not options, argv[first_argument()] onwards.
  int first_argument() const;

 private:
  std::optional<std::size_t> row_of(int value) const;

  int argc_;
  char** argv_;
  std::span<const option_entry> table_;
  std::string letters_;
  std::vector<::option> longs_;
};

}  // namespace fsrv::base
