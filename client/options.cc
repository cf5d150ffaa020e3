/*
 * Turns the command line into one set of client options, or into a message and the status to end
 * with. A constant table pairs each option with its spelling, the wording for its error message
 * and a function that stores its value; the read loop finds the row of each option and calls that
 * function. These functions share only the options object they fill, and leave it untouched when
 * they reject a value. The words that are not options are sorted into an address and commands
 * after the loop, and the check for choices that exclude each other comes last, since it needs
 * both. A password given as an option ends the reading, and its value is kept out of the message.
 */
#include "client/options.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/command_line.h"
#include "client/commands.h"
#include "client/exit_status.h"
#include "client/output.h"

namespace fsrv::client {

namespace {

// Decimal digits alone, at most max; nullopt for anything else.
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t max) {
  // Without this, an empty text would read as 0, and so would a size that is only a unit, such as
  // "K", once its suffix is cut off.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes max and never wraps. With max 65535 and
    // value 6553, the digit 5 passes (65530 / 10 is 6553) and the digit 6 fails (65529 / 10 is
    // 6552). The subtraction is unsigned, so max must be at least 9.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Bytes, with K, M, G or T (either case) for 2^10, 2^20, 2^30 or 2^40 of them, as curl
// reads its --max-filesize.
std::optional<std::uint64_t> byte_size(std::string_view text) {
  // The order matters: each unit is 2^10 times the one before, and its position gives the shift.
  constexpr std::string_view units = "KMGT";
  unsigned shift = 0;
  if (!text.empty()) {
    // Clearing this bit cannot turn a digit into a unit: '0' to '9' become control characters,
    // which are not in units.
    const char last = static_cast<char>(text.back() & ~0x20);  // upper case for a letter
    if (const std::size_t at = units.find(last); at != std::string_view::npos) {
      // K is at 0 and gives 10, T is at 3 and gives 40. Only one suffix is taken off, so "10KK"
      // leaves "10K" and "10MB" stays whole, and whole_number refuses both.
      shift = 10 * static_cast<unsigned>(at + 1);
      text.remove_suffix(1);
    }
  }
  // The bound shrinks with the unit so that the shift below loses no bits. "10M" gives 10 << 20,
  // which is 10485760; with T the largest count is 16777215, and 16777216T is refused instead of
  // wrapping to 0.
  const std::optional<std::uint64_t> count = whole_number(text, UINT64_MAX >> shift);
  if (!count) return std::nullopt;
  return *count << shift;
}

// Naming a CA file turns TLS on by itself, so --tls is not needed beside it. The file is not
// opened here; any value is accepted.
bool take_ca_file(std::string_view value, client_options& options) {
  options.ca_file = std::string(value);
  options.tls = true;
  return true;
}

// A later --max-filesize replaces an earlier one, and a later 0 removes the limit again.
bool take_max_filesize(std::string_view value, client_options& options) {
  const std::optional<std::uint64_t> size = byte_size(value);
  if (!size) return false;
  // 0 sets no limit, as with curl.
  options.max_filesize = *size == 0 ? std::nullopt : size;
  return true;
}

// The field is a template argument, so each instance is a plain function that fits the table's
// take pointer, and one body serves every option counted in seconds. max_timeout has to fit in
// unsigned, or the cast would cut the number.
template <unsigned client_options::*limit>
bool take_seconds(std::string_view value, client_options& options) {
  const std::optional<std::uint64_t> seconds = whole_number(value, max_timeout);
  if (!seconds) return false;
  options.*limit = static_cast<unsigned>(*seconds);
  return true;
}

// These texts are completed by the messages in read_command_line, as in "--port needs a port
// number from 1 to 65535, not 'x'", so they must read as the object of "needs".
constexpr const char* seconds_wanted = "a whole number of seconds (0: no limit)";
constexpr const char* port_wanted = "a port number from 1 to 65535";

// Writes port only when the value is accepted; the caller's number survives a bad one.
bool take_port(std::string_view value, std::uint16_t& port) {
  const std::optional<std::uint16_t> number = read_port(value);
  if (!number) return false;
  port = *number;
  return true;
}

// Reads into a local first, and sets service_port only after the value has passed.
bool take_service_port(std::string_view value, client_options& options) {
  std::uint16_t port = 0;
  if (!take_port(value, port)) return false;
  options.service_port = port;
  return true;
}

bool take_announcer_port(std::string_view value, client_options& options) {
  return take_port(value, options.announcer_port);
}

// The value is ignored and the result is always true, which is why rows using this can leave wants
// null: the message that prints it is never reached for them.
template <bool client_options::*flag>
bool set_flag(std::string_view, client_options& options) {
  options.*flag = true;
  return true;
}

// Even an empty value sets the field, so "--user=" counts as given when mismatch looks at it.
template <std::optional<std::string> client_options::*text>
bool take_text(std::string_view value, client_options& options) {
  options.*text = std::string(value);
  return true;
}

// What an option does: shapes the session, is all the command line asks for, or is
// refused, whatever its value (a password, which must never be typed where others see it
// and the shell's history keeps it).
enum class effect { session, help, version, refused_password };

// One option of the command line: how getopt_long reads it (its name, its letter,
// whether it takes a value), what that value must be (for the message), how it goes into
// the options (false: not a value it takes), and what the option does.
struct client_option {
  // In the table's order: the long name, the letter (0 for none), whether a value follows, and
  // whether the name must be spelled in full.
  base::option_entry entry;
  // Null for options without a value and for the refused password. Any row that takes a value and
  // has a take function needs a text, since it is printed with %s.
  const char* wants = nullptr;
  // May be null only when does is not session: read_command_line returns for the other effects
  // before it would call this.
  bool (*take)(std::string_view value, client_options& options) = nullptr;
  effect does = effect::session;
};

// A new option needs a row here and its lines in help_text, which is written by hand. The order of
// rows carries no meaning of its own, but a row's position is the number by which the reader
// reports it.
constexpr client_option option_table[] = {
    {{"tls"}, nullptr, set_flag<&client_options::tls>},
    {{"cacert", 0, true}, "a file", take_ca_file},
    {{"no-wait"}, nullptr, set_flag<&client_options::no_wait>},
    {{"plain-protocol"}, nullptr, set_flag<&client_options::plain_protocol>},
    {{"verify"}, nullptr, set_flag<&client_options::verify>},
    {{"resume"}, nullptr, set_flag<&client_options::resume>},
    {{"long", 'l'}, nullptr, set_flag<&client_options::long_listing>},
    {{"max-filesize", 0, true},
     "a size in bytes, with K, M, G or T for binary multiples (0: no limit)", take_max_filesize},
    {{"connect-timeout", 0, true}, seconds_wanted, take_seconds<&client_options::connect_timeout>},
    {{"reply-timeout", 0, true}, seconds_wanted, take_seconds<&client_options::reply_timeout>},
    {{"retry-busy", 0, true}, "a whole number of seconds (0: no retry)",
     take_seconds<&client_options::retry_busy>},
    {{"port", 'p', true}, port_wanted, take_service_port},
    {{"announcer-port", 0, true}, port_wanted, take_announcer_port},
    {{"batch", 'b', true}, "a file ('-': standard input)", take_text<&client_options::batch_file>},
    {{"keep-going"}, nullptr, set_flag<&client_options::keep_going>},
    {{"user", 'u', true}, "a user name", take_text<&client_options::user>},
    // Spelled in full: --password SECRET, shortened, must never reach it.
    {{"password-file", 0, true, true}, "a file", take_text<&client_options::password_file>},
    {{"password", 0, true}, nullptr, nullptr, effect::refused_password},
    {{"quiet", 'q'}, nullptr, set_flag<&client_options::quiet>},
    {{"verbose", 'v'}, nullptr, set_flag<&client_options::verbose>},
    {{"help", 'h'}, nullptr, nullptr, effect::help},
    {{"version", 'V'}, nullptr, nullptr, effect::version},
};

constexpr std::size_t option_count = std::size(option_table);

// The table as the option reader takes it.
constexpr std::array<base::option_entry, option_count> option_entries = [] {
  // Copies entry by entry in the same order, so an index found in this array is also the index of
  // the full row in option_table. Computed at compile time, it cannot drift from the table.
  std::array<base::option_entry, option_count> entries{};
  for (std::size_t i = 0; i < option_count; ++i) entries[i] = option_table[i].entry;
  return entries;
}();

// Printed for --help and also after most error messages. It is passed as an argument to %s, not as
// a format.
constexpr const char* help_text =
    "Usage: fsrv-client [--tls] [--cacert FILE] [--no-wait] [--max-filesize SIZE]\n"
    "                   [--connect-timeout SECONDS] [--reply-timeout SECONDS]\n"
    "                   [--port PORT | --announcer-port PORT] ADDRESS\n"
    "       fsrv-client [OPTION]... ADDRESS COMMAND...\n"
    "       fsrv-client [OPTION]... --batch FILE ADDRESS\n"
    "Asks the port announcer at ADDRESS (a host name, an IPv4 or an IPv6 address:\n"
    "files.example.org, 192.0.2.7, ::1 or [::1]) on port 15000, connects to the file\n"
    "service on port 15001, and offers a menu to list, download and upload files once\n"
    "you have logged in. ADDRESS:PORT ([::1]:PORT for IPv6) is ADDRESS with --port\n"
    "PORT. Each address of a name is tried in turn. Given commands, or a\n"
    "batch file of them, it runs those in one session instead, without the pauses, and\n"
    "ends with the status of the first that failed. See fsrv-client(1).\n"
    "\n"
    "Commands (one after another: each command word begins the next):\n"
    "  ls [-l]                    list the served directory, one name a line (-l: with\n"
    "                             each entry's type, size and time, as ls -l)\n"
    "  get NAME [LOCAL]           download NAME into LOCAL (default: NAME's last part)\n"
    "  put LOCAL [NAME]           upload LOCAL as NAME (default: LOCAL's last part)\n"
    "  (in a batch file, get --resume and put --resume continue that one transfer)\n"
    "\n"
    "  --tls                      speak TLS to the file service; its certificate must\n"
    "                             chain to the system's trust store and name ADDRESS\n"
    "                             (a host name among its DNS names, an address among\n"
    "                             its IP addresses)\n"
    "  --cacert FILE              speak TLS and trust only the certificates in FILE\n"
    "  --no-wait                  connect at once, without the pauses of 2 and 12 seconds\n"
    "                             after the announcer: for a server known to be up already\n"
    "  --port PORT                connect to the file service on PORT at once, without\n"
    "                             the announcer and without the pauses (also -p PORT)\n"
    "  --announcer-port PORT      ask the announcer on PORT instead of 15000\n"
    "  --plain-protocol           speak only the plain protocol: offer no extension at\n"
    "                             login, as to a server that knows none\n"
    "  --verify                   check every transfer by the SHA-256 digest of the whole\n"
    "                             file, where the session can verify; one that differs is\n"
    "                             not stored\n"
    "  --resume                   continue a cut download from LOCAL.part, and a cut upload\n"
    "                             from what the server kept, verified, where the session\n"
    "                             can resume\n"
    "  --long                     with commands: every ls as ls -l (also -l)\n"
    "  --max-filesize SIZE        abandon a download that grows past SIZE bytes (K, M, G,\n"
    "                             T: binary multiples, 10M is 10 MiB); the old local file\n"
    "                             stays and the client ends. Default: no limit\n"
    "  --connect-timeout SECONDS  give up a connect, or a TLS handshake, that takes longer\n"
    "                             (default 30; 0: no limit)\n"
    "  --reply-timeout SECONDS    end the client when the announcer or the server sends\n"
    "                             or takes nothing for this long while the client waits\n"
    "                             for it (default 30; 0: no limit)\n"
    "  --retry-busy SECONDS       with commands: while the server says it is busy, try\n"
    "                             again, at growing random intervals, for this long\n"
    "                             (default 60; 0: give up at once)\n"
    "  --batch FILE               run the commands of FILE, one a line, '-' for\n"
    "                             standard input (also -b FILE)\n"
    "  --keep-going               go on after a command that failed\n"
    "  --user NAME                log in as NAME, by default $FSRV_USER (also -u NAME)\n"
    "  --password-file FILE       the password is the first line of FILE, which its owner\n"
    "                             alone may read (default: $FSRV_PASSWORD); without\n"
    "                             either the client asks on the terminal\n"
    "  --quiet                    with commands: nothing but errors and what ls lists\n"
    "                             (also -q)\n"
    "  --verbose                  with commands: the menu's trace on the error output\n"
    "                             (also -v)\n"
    "  --help                     show this help and exit (also -h)\n"
    "  --version                  show the version and exit (also -V)\n"
    "An option's value may also follow it after '=': --port=15001.\n";

// The exit statuses of a run of commands, after the help.
void say_exit_statuses() {
  say("\nExit statuses with commands:\n");
  // Taken from the exit_statuses table, so a status added there appears in the help without a
  // change here.
  for (const exit_status_row& row : exit_statuses) say("  %d  %s\n", code(row.status), row.meaning);
}

// Whether an unknown option as typed ("--pass=VALUE") is a shortened --password or
// --password-file: by a name of two letters at least.
bool names_password(std::string_view typed) {
  // Must come first: with two dashes in front, an '=' can be no earlier than position 2, so the
  // subtraction below cannot wrap.
  if (!typed.starts_with("--")) return false;
  // For "--pass=VALUE" the '=' is at 6, so four characters, "pass", are taken. With no '=' the
  // count stays huge and substr takes all that is left.
  const std::string_view name = typed.substr(2, typed.find('=') - 2);
  // "pa" and "password-f" match, "p" and "passwords" do not. One letter is too little to tell a
  // password from --port or --plain-protocol.
  return name.size() >= 2 && std::string_view("password-file").starts_with(name);
}

// The refusal of a password on the command line, naming the option as typed without its
// value, which may be the password.
void refuse_password(std::string_view typed) {
  // Cuts at the first '='; without one, find returns npos and the whole text is the name.
  const std::string name(typed.substr(0, typed.find('=')));
  say_error("fsrv-client: %s: a password is never taken from the command line, where others "
            "may see it: give --password-file FILE (spelled in full) or set FSRV_PASSWORD\n%s",
            name.c_str(), help_text);
}

// Why the options and words read do not go together, or nullptr when they do.
const char* mismatch(const client_options& options) {
  // Needs command_words already filled in. The first conflict found is the one reported.
  if (options.batch_file && !options.command_words.empty())
    return "commands and --batch do not go together";
  if (options.quiet && options.verbose) return "--quiet and --verbose do not go together";
  // These options only mean something in a run of commands, so with the menu they are refused
  // rather than silently ignored.
  if (!options.runs_commands() && (options.keep_going || options.quiet || options.verbose ||
                                   options.user || options.password_file))
    return "--keep-going, --quiet, --verbose, --user and --password-file go with commands or "
           "--batch";
  return nullptr;
}

}  // namespace

// whole_number lets 0 through, so it is refused here. The bound of 65535 makes the narrowing cast
// exact.
std::optional<std::uint16_t> read_port(std::string_view text) {
  const std::optional<std::uint64_t> number = whole_number(text, 65535);
  if (!number || *number == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*number);
}

void say_usage(const char* program, const output& out) {
  out.say("Usage : %s [--tls] [--cacert FILE] [--no-wait] [--max-filesize SIZE] "
          "[--connect-timeout SECONDS] [--reply-timeout SECONDS] <IP Address>\n",
          program);
}

// Gives either the options with status 0, or no options and the status to end with, the message
// having been printed already: 0 after help or version, otherwise an error status. Options act in
// the order the reader yields them, so a repeated one overwrites the earlier value and the first
// that ends the run decides the status.
command_line read_command_line(int argc, char** argv) {
  client_options options;
  base::option_reader reader(argc, argv, option_entries, false);
  for (base::option_found found = reader.next(); found.kind != base::option_found::what::end;
       found = reader.next()) {
    // Handled before found.row is used as an index, as an unknown option matches no row.
    if (found.kind == base::option_found::what::unknown) {
      // The other message repeats the option as typed, value included; anything that looks like a
      // shortened password option must not get there.
      if (names_password(found.as_typed))
        refuse_password(found.as_typed);
      else
        say_error("fsrv-client: unknown option '%s'\n%s", found.as_typed.c_str(), help_text);
      return {std::nullopt, 2};
    }
    const client_option& row = option_table[found.row];
    // Comes before the missing value check, because this row has no wants text to print, and the
    // refusal applies with or without a value.
    if (row.does == effect::refused_password) {
      // Builds the name from the table instead of the typed text, so no value can slip into the
      // message.
      refuse_password(std::string("--") + row.entry.name);
      return {std::nullopt, 2};
    }
    if (found.kind == base::option_found::what::missing_value) {
      say_error("fsrv-client: --%s needs %s\n%s", row.entry.name, row.wants, help_text);
      return {std::nullopt, 2};
    }
    if (row.does == effect::help) {
      say("%s", help_text);
      say_exit_statuses();
      return {std::nullopt, 0};
    }
    if (row.does == effect::version) {
      say("fsrv-client %s\n", FSRV_VERSION);
      return {std::nullopt, 0};
    }
    // Options without a value may have a null pointer here, and neither a string_view nor %s can
    // take that.
    const char* value = found.value ? found.value : "";
    // take is not null at this point: the rows without one have all returned above.
    if (!row.take(value, options)) {
      say_error("fsrv-client: --%s needs %s, not '%s'\n%s", row.entry.name, row.wants, value,
                help_text);
      return {std::nullopt, 2};
    }
  }
  // The arguments that are no options, gathered behind them: the address, and commands
  // when the first word after it is a command word; more words are more addresses.
  const int first = reader.first_argument();
  // The count is tested first so that argv[first + 1] is a real word. "host ls" is an address with
  // a command; "host other" is two addresses and ends in the usage line below.
  const bool commands = argc - first >= 2 && is_command_word(argv[first + 1]);
  // Gets its own message before the general test, which would otherwise answer with the usage line
  // that does not mention --batch.
  if (first == argc && options.batch_file) {
    say_error("fsrv-client: --batch needs the ADDRESS too\n%s", help_text);
    return {std::nullopt, code(exit_status::usage)};
  }
  // Passes exactly one word, or an address followed by commands. No word at all fails here too, so
  // argv[first] below is always an argument.
  if (first != argc - 1 && !commands) {
    say_usage(argv[0], output(output_mode::menu));
    return {std::nullopt, 255};
  }
  options.address = argv[first];
  // Empty when the address is the last word, since both ends of the range are then the same.
  options.command_words.assign(argv + first + 1, argv + argc);
  if (const char* wrong = mismatch(options)) {
    say_error("fsrv-client: %s\n%s", wrong, help_text);
    return {std::nullopt, code(exit_status::usage)};
  }
  return {options, 0};
}

}  // namespace fsrv::client
