#include "client/options.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/commands.h"
#include "client/exit_status.h"
#include "client/output.h"

namespace fsrv::client {

namespace {

// The options that shape a session: each sets one flag.
struct flag_option {
  std::string_view name;
  bool client_options::*flag;
  std::string_view short_name = {};
  bool named(std::string_view arg) const { return name == arg || (!short_name.empty() && short_name == arg); }
};

constexpr flag_option session_options[] = {
    {"--no-wait", &client_options::no_wait},
    {"--tls", &client_options::tls},
    {"--keep-going", &client_options::keep_going},
    {"--quiet", &client_options::quiet, "-q"},
    {"--verbose", &client_options::verbose, "-v"},
};

// The options that take a value: each reads it into the options; false when the value
// is not one it takes.
struct value_option {
  std::string_view name;
  const char* wants;  // what the value must be, for the message
  bool (*take)(std::string_view value, client_options& options);
  std::string_view short_name = {};
  bool named(std::string_view arg) const { return name == arg || (!short_name.empty() && short_name == arg); }
};

// Decimal digits alone, at most max; nullopt for anything else.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Bytes, with K, M, G or T (either case) for 2^10, 2^20, 2^30 or 2^40 of them, as curl
// reads its --max-filesize.
std::optional<std::uint64_t> byte_size(std::string_view text) {
  constexpr std::string_view units = "KMGT";
  unsigned shift = 0;
  if (!text.empty()) {
    const char last = static_cast<char>(text.back() & ~0x20);  // upper case for a letter
    if (const std::size_t at = units.find(last); at != std::string_view::npos) {
      shift = 10 * static_cast<unsigned>(at + 1);
      text.remove_suffix(1);
    }
  }
  const std::optional<std::uint64_t> count = whole_number(text, UINT64_MAX >> shift);
  if (!count) return std::nullopt;
  return *count << shift;
}

bool take_ca_file(std::string_view value, client_options& options) {
  options.ca_file = std::string(value);
  options.tls = true;
  return true;
}

bool take_max_filesize(std::string_view value, client_options& options) {
  const std::optional<std::uint64_t> size = byte_size(value);
  if (!size) return false;
  // 0 sets no limit, as with curl.
  options.max_filesize = *size == 0 ? std::nullopt : size;
  return true;
}

template <unsigned client_options::*limit>
bool take_seconds(std::string_view value, client_options& options) {
  const std::optional<std::uint64_t> seconds = whole_number(value, max_timeout);
  if (!seconds) return false;
  options.*limit = static_cast<unsigned>(*seconds);
  return true;
}

template <std::optional<std::string> client_options::*text>
bool take_text(std::string_view value, client_options& options) {
  options.*text = std::string(value);
  return true;
}

constexpr const char* seconds_wanted = "a whole number of seconds (0: no limit)";

constexpr value_option value_options[] = {
    {"--cacert", "a file", take_ca_file},
    {"--max-filesize", "a size in bytes, with K, M, G or T for binary multiples (0: no limit)",
     take_max_filesize},
    {"--connect-timeout", seconds_wanted, take_seconds<&client_options::connect_timeout>},
    {"--reply-timeout", seconds_wanted, take_seconds<&client_options::reply_timeout>},
    {"--batch", "a file ('-': standard input)", take_text<&client_options::batch_file>, "-b"},
    {"--user", "a user name", take_text<&client_options::user>, "-u"},
    {"--password-file", "a file", take_text<&client_options::password_file>},
};

constexpr const char* help_text =
    "Usage: fsrv-client [--tls] [--cacert FILE] [--no-wait] [--max-filesize SIZE]\n"
    "                   [--connect-timeout SECONDS] [--reply-timeout SECONDS] ADDRESS\n"
    "       fsrv-client [OPTION]... ADDRESS COMMAND...\n"
    "       fsrv-client [OPTION]... --batch FILE ADDRESS\n"
    "Asks the port announcer at ADDRESS (an IPv4 address in dotted-decimal form) on\n"
    "port 15000, connects to the file service on port 15001, and offers a menu to list,\n"
    "download and upload files once you have logged in. Given commands, or a batch file\n"
    "of them, it runs those in one session instead, without the pauses, and ends with\n"
    "the status of the first that failed. See fsrv-client(1).\n"
    "\n"
    "Commands (one after another: each command word begins the next):\n"
    "  ls                         list the served directory, one name a line\n"
    "  get NAME [LOCAL]           download NAME into LOCAL (default: NAME's last part)\n"
    "  put LOCAL [NAME]           upload LOCAL as NAME (default: LOCAL's last part)\n"
    "\n"
    "  --tls                      speak TLS to the file service; its certificate must\n"
    "                             chain to the system's trust store and name ADDRESS\n"
    "  --cacert FILE              speak TLS and trust only the certificates in FILE\n"
    "  --no-wait                  connect at once, without the pauses of 2 and 12 seconds\n"
    "                             after the announcer: for a server known to be up already\n"
    "  --max-filesize SIZE        abandon a download that grows past SIZE bytes (K, M, G,\n"
    "                             T: binary multiples, 10M is 10 MiB); the old local file\n"
    "                             stays and the client ends. Default: no limit\n"
    "  --connect-timeout SECONDS  give up a connect, or a TLS handshake, that takes longer\n"
    "                             (default 30; 0: no limit)\n"
    "  --reply-timeout SECONDS    end the client when the announcer or the server sends\n"
    "                             or takes nothing for this long while the client waits\n"
    "                             for it (default 30; 0: no limit)\n"
    "  -b, --batch FILE           run the commands of FILE, one a line ('-': standard input)\n"
    "  --keep-going               go on after a command that failed\n"
    "  -u, --user NAME            log in as NAME (default: $FSRV_USER)\n"
    "  --password-file FILE       the password is the first line of FILE, which its owner\n"
    "                             alone may read (default: $FSRV_PASSWORD); without\n"
    "                             either the client asks on the terminal\n"
    "  -q, --quiet                with commands: nothing but errors and what ls lists\n"
    "  -v, --verbose              with commands: the menu's trace on the error output\n"
    "  --help                     show this help and exit\n"
    "  --version                  show the version and exit\n";

// The exit statuses of a run of commands, after the help.
void say_exit_statuses() {
  say("\nExit statuses with commands:\n");
  for (const exit_status_row& row : exit_statuses) say("  %d  %s\n", code(row.status), row.meaning);
}

bool is_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

template <typename option, std::size_t n>
const option* find_option(const option (&table)[n], std::string_view name) {
  for (const option& o : table)
    if (o.named(name)) return &o;
  return nullptr;
}

// Why the options and words read do not go together, or nullptr when they do.
const char* mismatch(const client_options& options) {
  if (options.batch_file && !options.command_words.empty())
    return "commands and --batch do not go together";
  if (options.quiet && options.verbose) return "--quiet and --verbose do not go together";
  if (!options.runs_commands() && (options.keep_going || options.quiet || options.verbose ||
                                   options.user || options.password_file))
    return "--keep-going, --quiet, --verbose, --user and --password-file go with commands or --batch";
  return nullptr;
}

}  // namespace

void say_usage(const char* program) {
  say("Usage : %s [--tls] [--cacert FILE] [--no-wait] [--max-filesize SIZE] "
      "[--connect-timeout SECONDS] [--reply-timeout SECONDS] <IP Address>\n",
      program);
}

command_line read_command_line(int argc, char** argv) {
  client_options options;
  int addresses = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_ended || !is_option(arg)) {
      if (addresses++ == 0)
        options.address = arg;
      else
        options.command_words.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help") {
      say("%s", help_text);
      say_exit_statuses();
      return {std::nullopt, 0};
    } else if (arg == "--version") {
      say("fsrv-client %s\n", FSRV_VERSION);
      return {std::nullopt, 0};
    } else if (const value_option* valued = find_option(value_options, arg)) {
      if (i + 1 == argc) {
        say_error("fsrv-client: %s needs %s\n%s", argv[i], valued->wants, help_text);
        return {std::nullopt, 2};
      }
      ++i;
      if (!valued->take(argv[i], options)) {
        say_error("fsrv-client: %s needs %s, not '%s'\n%s", argv[i - 1], valued->wants, argv[i],
                  help_text);
        return {std::nullopt, 2};
      }
    } else if (const flag_option* flag = find_option(session_options, arg)) {
      options.*(flag->flag) = true;
    } else {
      say_error("fsrv-client: unknown option '%s'\n%s", argv[i], help_text);
      return {std::nullopt, 2};
    }
  }
  // Words after the address that are no commands: more than one address, as always.
  const bool commands = !options.command_words.empty() && is_command_word(options.command_words.front());
  if (!commands && !options.command_words.empty()) options.command_words.clear();
  if (addresses == 0 && options.batch_file) {
    say_error("fsrv-client: --batch needs the ADDRESS too\n%s", help_text);
    return {std::nullopt, code(exit_status::usage)};
  }
  if (addresses != 1 && !commands) {
    say_usage(argv[0]);
    return {std::nullopt, 255};
  }
  if (const char* wrong = mismatch(options)) {
    say_error("fsrv-client: %s\n%s", wrong, help_text);
    return {std::nullopt, code(exit_status::usage)};
  }
  return {options, 0};
}

}  // namespace fsrv::client
