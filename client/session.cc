#include "client/session.h"

#include <cctype>
#include <string>

#include "client/output.h"

namespace fsrv::client {

namespace {

// Sends the quit request ("q<EOC>" and its NUL) and closes the connection. false when the
// request could not be sent.
bool quit_and_close(client_context& context) {
  const std::size_t size = protocol::build_quit_request(context.session.message);
  const bool sent = context.session.conn.open() && context.session.conn.send_all(context.session.message, size);
  context.session.conn.close();
  return sent;
}

int report_lost(client_context& context) {
  const lost_account why = why_lost(context);
  context.out.say("\n%c%s%s\n",
                  static_cast<char>(std::toupper(static_cast<unsigned char>(why.text[0]))),
                  why.text.c_str() + 1, why.menu_exits ? "...exiting !!" : "");
  context.session.conn.close();
  return 255;
}

}  // namespace

lost_account why_lost(const client_context& context) {
  if (context.session.conn.stalled())
    return {"the server went silent: nothing moved for " + std::to_string(context.settings.reply_timeout) +
                " s",
            true};
  // The server ends a session when it discards an upload; the next request finds out.
  if (!context.session.unconfirmed_upload.empty())
    return {"the server ended the session: the upload of " + context.session.unconfirmed_upload +
                " was not stored",
            false};
  return {"the connection to the server was lost", true};
}

int end_session(client_context& context, const session_ending& how, int end_of_input_status) {
  switch (how.how) {
    case session_end::quit:
      context.out.say("\nExiting...closing the socket !!\n");
      return quit_and_close(context) ? 0 : report_lost(context);
    case session_end::end_of_input:
      context.out.say("\nEnd of input...closing the socket !!\n");
      quit_and_close(context);
      return end_of_input_status;
    case session_end::connection_lost:
      return report_lost(context);
    case session_end::transfer_failed:
      // Closed without the end marker, so that the server discards the part of an upload
      // it has; a download's stream cannot be followed to its end any more.
      context.out.say("\nClosing the connection...exiting !!\n");
      context.session.conn.close();
      return 255;
    case session_end::malformed_answer:
      // Whatever follows cannot be read in step any more.
      context.out.say("\nThe server's answer is malformed: %s...exiting !!\n", how.malformed.c_str());
      context.session.conn.close();
      return 255;
    case session_end::login_failed:
      context.out.say("Invalid User tries - 3 times...Exiting\n");
      quit_and_close(context);
      return 255;
    case session_end::server_busy:
      context.out.say("\nThe server is busy: try again later...exiting !!\n");
      context.session.conn.close();
      return 255;
  }
  return 255;
}

}  // namespace fsrv::client
