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

namespace fsrv::base {

namespace {

// getopt_long's value for a row: its letter, or one past every byte for a long name alone.
int value_for(const option_entry& entry, std::size_t row) {
  return entry.letter != 0 ? static_cast<unsigned char>(entry.letter) : 256 + static_cast<int>(row);
}

}  // namespace

option_reader::option_reader(int argc, char** argv, std::span<const option_entry> table,
                             bool stop_at_argument)
    // ':' first: a missing value is told apart from an unknown option, and nothing printed.
    : argc_(argc), argv_(argv), table_(table), letters_(stop_at_argument ? "+:" : ":") {
  longs_.reserve(table.size() + 1);
  for (std::size_t row = 0; row < table.size(); ++row) {
    const option_entry& entry = table[row];
    longs_.push_back({entry.name, entry.takes_value ? required_argument : no_argument, nullptr,
                      value_for(entry, row)});
    if (entry.letter != 0) {
      letters_ += entry.letter;
      if (entry.takes_value) letters_ += ':';
    }
  }
  longs_.push_back({nullptr, 0, nullptr, 0});
  // 0 starts getopt afresh, its permutation state included.
  optind = 0;
  opterr = 0;
}

std::optional<std::size_t> option_reader::row_of(int value) const {
  for (std::size_t row = 0; row < table_.size(); ++row)
    if (value_for(table_[row], row) == value) return row;
  return std::nullopt;
}

option_found option_reader::next() {
  int long_row = -1;
  const int got = ::getopt_long(argc_, argv_, letters_.c_str(), longs_.data(), &long_row);
  if (got == -1) return {};
  if (got == ':') {
    if (const std::optional<std::size_t> row = row_of(optopt))
      return {option_found::what::missing_value, *row, nullptr, {}};
  }
  if (got == '?' || got == ':') {
    // A letter that names no option is shown as one; a long name that is unknown, or
    // given a value it does not take, as it was typed.
    if (optopt > 0 && optopt < 256 && !row_of(optopt))
      return {option_found::what::unknown, 0, nullptr, {'-', static_cast<char>(optopt)}};
    return {option_found::what::unknown, 0, nullptr, argv_[optind - 1]};
  }
  const std::optional<std::size_t> row = row_of(got);
  if (!row) return {option_found::what::unknown, 0, nullptr, argv_[optind - 1]};
  if (long_row >= 0 && table_[*row].whole_name) {
    // The word that named it: the last one read, or the one before its value.
    const char* word = argv_[optind - 1];
    if (optarg == word && optind >= 2) word = argv_[optind - 2];
    const std::string_view typed = std::string_view(word).substr(0, std::string_view(word).find('='));
    if (typed.substr(2) != table_[*row].name)
      return {option_found::what::unknown, 0, nullptr, std::string(typed)};
  }
  return {option_found::what::option, *row, optarg, {}};
}

int option_reader::first_argument() const { return optind; }

}  // namespace fsrv::base
