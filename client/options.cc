#include "client/options.h"

#include <string_view>

#include "client/output.h"

namespace fsrv::client {

namespace {

// The options that shape a session: each sets one flag.
struct flag_option {
  std::string_view name;
  bool client_options::*flag;
};

constexpr flag_option session_options[] = {
    {"--no-wait", &client_options::no_wait},
    {"--tls", &client_options::tls},
};

constexpr const char* help_text =
    "Usage: fsrv-client [--tls] [--cacert FILE] [--no-wait] ADDRESS\n"
    "Asks the port announcer at ADDRESS (an IPv4 address in dotted-decimal form) on\n"
    "port 15000, connects to the file service on port 15001, and offers a menu to list,\n"
    "download and upload files once you have logged in. See fsrv-client(1).\n"
    "\n"
    "  --tls          speak TLS to the file service; its certificate must chain to the\n"
    "                 system's trust store and name ADDRESS\n"
    "  --cacert FILE  speak TLS and trust only the certificates in FILE\n"
    "  --no-wait      connect at once, without the pauses of 2 and 12 seconds after the\n"
    "                 announcer: for a server known to be up already\n"
    "  --help         show this help and exit\n"
    "  --version      show the version and exit\n";

bool is_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

}  // namespace

void say_usage(const char* program) {
  say("Usage : %s [--tls] [--cacert FILE] [--no-wait] <IP Address>\n", program);
}

command_line read_command_line(int argc, char** argv) {
  client_options options;
  int addresses = 0;
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_ended || !is_option(arg)) {
      options.address = arg;
      ++addresses;
      continue;
    }
    if (arg == "--") {
      options_ended = true;
    } else if (arg == "--help") {
      say("%s", help_text);
      return {std::nullopt, 0};
    } else if (arg == "--version") {
      say("fsrv-client %s\n", FSRV_VERSION);
      return {std::nullopt, 0};
    } else if (arg == "--cacert") {
      if (i + 1 == argc) {
        say_error("fsrv-client: --cacert needs a file\n%s", help_text);
        return {std::nullopt, 2};
      }
      options.ca_file = argv[++i];
      options.tls = true;
    } else {
      const flag_option* known = nullptr;
      for (const flag_option& o : session_options)
        if (o.name == arg) known = &o;
      if (!known) {
        say_error("fsrv-client: unknown option '%s'\n%s", argv[i], help_text);
        return {std::nullopt, 2};
      }
      options.*(known->flag) = true;
    }
  }
  if (addresses != 1) {
    say_usage(argv[0]);
    return {std::nullopt, 255};
  }
  return {options, 0};
}

}  // namespace fsrv::client
