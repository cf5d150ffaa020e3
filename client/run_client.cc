#include "client/run_client.h"

#include <csignal>
#include <cstring>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/net.h"
#include "base/signals.h"
#include "client/busy_retry.h"
#include "client/login_dialogue.h"
#include "client/menu.h"
#include "client/connect.h"
#include "client/exit_status.h"
#include "client/options.h"
#include "client/output.h"
#include "client/script_session.h"
#include "client/server_address.h"
#include "client/session.h"

namespace fsrv::client {

namespace {

// The signals that end the client.
constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

int run_client(int argc, char** argv, const sleeper& sleep) {
  // A server that goes away mid-send is a failed send, reported as a lost connection.
  std::signal(SIGPIPE, SIG_IGN);
  // A download past the file size limit (ulimit -f) is a failed write (EFBIG), which
  // gives it up and removes its temporary file, rather than the end of the client.
  std::signal(SIGXFSZ, SIG_IGN);
  // Ctrl-C and the like leave no temporary file of a download behind, nor a terminal
  // without echo at the password prompt: both are among the last words.
  base::take_ending_signals(ending_signals);
  client_context context;
  const command_line command = read_command_line(argc, argv);
  if (!command.session) return command.status;
  // A copy: a port given with the address is the file service's, as --port gives it.
  client_options options = *command.session;
  context.settings.max_filesize = options.max_filesize;
  context.settings.reply_timeout = options.reply_timeout;
  context.settings.offer_extension = !options.plain_protocol;
  context.settings.verify = options.verify;
  context.settings.resume = options.resume;
  // The front end in charge decides where the texts of what it shares with the other go.
  context.out = output(options.runs_commands() ? commands_output(options) : output_mode::menu);
  const output& out = context.out;
  // A run of commands has all it needs before it connects, and its own exit statuses.
  std::optional<script> commands;
  if (options.runs_commands() && !(commands = prepare_script(options, out)))
    return code(exit_status::usage);
  // Nothing that cannot be verified is ever reported done as if it had been.
  if (options.verify && options.plain_protocol) {
    out.say("--verify: a session of the plain protocol (--plain-protocol) can verify nothing\n");
    out.complain("--verify: a session of the plain protocol (--plain-protocol) can verify "
                 "nothing; nothing was sent");
    return commands ? code(exit_status::unverifiable) : 2;
  }
  const int set_up_failed = commands ? code(exit_status::connection) : 255;
  const std::optional<server_address> server = read_server_address(options.address, out);
  if (!server) {
    say_usage(argv[0], out);
    return commands ? code(exit_status::usage) : 255;
  }
  if (server->port) {
    if (options.service_port && *options.service_port != *server->port) {
      out.say("The port %u of the address is not the --port %u\n", *server->port,
              *options.service_port);
      out.complain("the port %u of the address is not the --port %u", *server->port,
                   *options.service_port);
      return commands ? code(exit_status::usage) : 2;
    }
    options.service_port = server->port;
    // The messages name the host; the port is theirs to say.
    options.address = server->host;
  }
  const base::result<std::vector<base::socket_address>> host = addresses_of(*server);
  if (!host) {
    const base::error& why = host.failure();
    const char* reason = why.reason.empty() ? std::strerror(why.code) : why.reason.c_str();
    out.say("No address found for %s: %s\n", server->host.c_str(), reason);
    out.complain("no address found for %s: %s", server->host.c_str(), reason);
    return set_up_failed;
  }
  if (!commands) out.say("\033[2J");
  // A run of commands never waits: the server it scripts is up.
  const sleeper no_wait = [](std::chrono::seconds) {};
  const auto connected = [&] {
    base::unique_fd sock = connect_to_server(*host, options, context.session.message,
                                             options.no_wait || commands ? no_wait : sleep, out);
    if (!sock) return false;
    context.session.conn = protocol::connection(std::move(sock));
    // Each connection agrees on its protocol afresh.
    context.session.dialect = protocol::make_plain_client_dialect();
    return secure_connection(context.session.conn, options, server->host, out);
  };
  if (!connected()) return set_up_failed;
  if (commands) {
    busy_retry retry(std::chrono::seconds(options.retry_busy), std::random_device{}());
    bool retrying = false;
    for (;;) {
      const script_result done = run_script(context, *commands);
      if (!done.busy) return done.status;
      const std::optional<std::chrono::milliseconds> wait = retry.next_wait();
      if (!wait) {
        if (options.retry_busy == 0)
          out.complain("login: the server is busy");
        else
          out.complain("login: the server is busy, still after %u s of trying again",
                       options.retry_busy);
        return done.status;
      }
      // Said once, so that the waits that follow are not taken for a hang.
      if (!retrying)
        out.notice("The server is busy - trying again for up to %u s", options.retry_busy);
      retrying = true;
      std::this_thread::sleep_for(*wait);
      if (!connected()) return set_up_failed;
    }
  }
  // Input that ends before the login is through ends the client as a failure.
  if (const std::optional<session_ending> failed = login_dialogue(context)) {
    const bool silent = context.session.conn.stalled();
    const int status = end_session(context, *failed, 255);
    if (*failed == session_end::connection_lost && !options.tls && !silent)
      out.explain("%s", tls_may_be_needed);
    return status;
  }
  if (context.settings.verify && !context.session.dialect->verifies()) {
    out.say("\n--verify: the server speaks only the plain protocol, which verifies nothing - "
        "no transfer is made\n");
    end_session(context, session_end::quit, 0);
    return 255;
  }
  const int status = end_session(context, run_menu(context), 0);
  // A transfer that failed its verification was said when it happened; the run fails.
  return status == 0 && context.verification_failed ? 255 : status;
}

}  // namespace fsrv::client
