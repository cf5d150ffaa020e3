#include "client/commands.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "protocol/dialects.h"
#include "protocol/requests.h"

namespace fsrv::client {

namespace {

struct verb_row {
  std::string_view word;
  verb what;
  const char* form;  // what follows the word, for the messages
};

constexpr verb_row verbs[] = {
    {"ls", verb::ls, " [-l]"},
    {"get", verb::get, " NAME [LOCAL]"},
    {"put", verb::put, " LOCAL [NAME]"},
};

const verb_row* find_verb(std::string_view word) {
  for (const verb_row& row : verbs)
    if (row.word == word) return &row;
  return nullptr;
}

// Among the words of get and put: continue the transfer where it was cut.
constexpr std::string_view resume_word = "--resume";

// Among the words of ls: each entry's details, as ls -l shows them.
constexpr std::string_view details_word = "-l";

// The part of a name after its last '/': the default other name of get and put.
std::string last_part(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Why a server's name cannot be sent, or nullopt when it can.
std::optional<std::string> server_name_fault(const std::string& name) {
  if (name.empty()) return "an empty name";
  if (name.size() > protocol::max_request_name)
    return "the name '" + name + "' is longer than " + std::to_string(protocol::max_request_name) +
           " bytes";
  // Which dialect the session speaks is known only at the login: a name that one of them
  // cannot carry is refused whichever it is, before anything is sent.
  if (!protocol::every_dialect_carries(name))
    return "the name '" + name + "' holds <EOC>, which no request can carry";
  return std::nullopt;
}

// The command of a verb and its names, or what is wrong with them.
base::result<command, std::string> make_command(const verb_row& row,
                                                std::vector<std::string> names) {
  const std::string usage = std::string(row.word) + row.form;
  if (row.what == verb::ls) {
    const bool details = names.size() == 1 && names[0] == details_word;
    if (!names.empty() && !details) return std::string("ls takes no name");
    command c{verb::ls, {}, {}};
    c.details = details;
    return c;
  }
  const auto flag = std::find(names.begin(), names.end(), resume_word);
  const bool resume = flag != names.end();
  names.erase(std::remove(names.begin(), names.end(), resume_word), names.end());
  if (names.empty() || names.size() > 2)
    return usage + ": give " + (names.empty() ? "a name" : "at most two names");
  command c{row.what, names[0], names.size() == 2 ? names[1] : last_part(names[0]), resume,
            names.size() == 2};
  if (c.name.empty()) return usage + ": an empty name";
  if (c.target.empty()) return usage + ": '" + c.name + "' ends in '/': give the other name too";
  const std::string& server_name = row.what == verb::get ? c.name : c.target;
  if (const std::optional<std::string> fault = server_name_fault(server_name))
    return usage + ": " + *fault;
  return c;
}

// The commands of a sequence of words, each command word starting a new one.
base::result<std::vector<command>, std::string> group_words(const std::vector<std::string>& words) {
  std::vector<command> commands;
  std::size_t i = 0;
  while (i < words.size()) {
    const verb_row* row = find_verb(words[i]);
    if (!row) return "unknown command '" + words[i] + "' (ls, get or put)";
    std::vector<std::string> names;
    for (++i; i < words.size() && !is_command_word(words[i]); ++i) names.push_back(words[i]);
    base::result<command, std::string> made = make_command(*row, std::move(names));
    if (!made) return made.failure();
    commands.push_back(std::move(*made));
  }
  return commands;
}

}  // namespace

std::string command::label() const {
  switch (what) {
    case verb::ls: return details ? "ls -l" : "ls";
    case verb::get: return "get " + name;
    case verb::put: return "put " + name;
  }
  return "ls";
}

bool is_command_word(std::string_view word) { return find_verb(word) != nullptr; }

parsed_commands parse_command_words(const std::vector<std::string>& words) {
  base::result<std::vector<command>, std::string> commands = group_words(words);
  if (!commands) return command_error{0, commands.failure()};
  return std::move(*commands);
}

parsed_commands parse_batch(std::string_view text) {
  std::vector<command> commands;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    base::result<std::vector<std::string>, std::string> words = split_batch_line(line);
    if (!words) return command_error{number, words.failure()};
    if (words->empty()) continue;
    // One command a line: a second command word is a name here ("get get" fetches get).
    const verb_row* row = find_verb(words->front());
    if (!row)
      return command_error{number, "unknown command '" + words->front() + "' (ls, get or put)"};
    base::result<command, std::string> made =
        make_command(*row, std::vector<std::string>(words->begin() + 1, words->end()));
    if (!made) return command_error{number, made.failure()};
    commands.push_back(std::move(*made));
  }
  return commands;
}

namespace {

// A byte no name should hold: it would reach a file name, the screen and the trace as it
// is (a CR beyond the one a CR LF line ends with, an escape).
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

std::string control_fault(char c) {
  char code[8];
  std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(c));
  return std::string("a control byte (") + code + ") in the line";
}

}  // namespace

base::result<std::vector<std::string>, std::string> split_batch_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\0') return std::string("a NUL byte in the line");
    if (c == ' ' || c == '\t') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    if (c == '#' && !in_word) break;
    if (is_control(c)) return control_fault(c);
    in_word = true;
    if (c == '\\') {
      if (++i == line.size()) return std::string("a backslash at the end of the line");
      if (line[i] == '\0') return std::string("a NUL byte in the line");
      if (is_control(line[i])) return control_fault(line[i]);
      word += line[i];
    } else if (c == '\'' || c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != c; ++j) {
        if (line[j] == '\0') return std::string("a NUL byte in the line");
        if (is_control(line[j])) return control_fault(line[j]);
        // In "...", a backslash before " or \ stands for that character.
        if (c == '"' && line[j] == '\\' && j + 1 < line.size() &&
            (line[j + 1] == '"' || line[j + 1] == '\\'))
          ++j;
        word += line[j];
      }
      if (j == line.size()) return std::string("the quote ") + c + " is not closed";
      i = j;
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace fsrv::client
