#pragma once

#include "client/connect.h"
#include "client/session.h"
#include "protocol/sized_stream.h"
#include "protocol/stream.h"

namespace fsrv::client {

// The client program from its command line to its end: reads the options and the
// address, connects, logs in and runs the menu until the session ends, or the commands
// given in its place (client/script_session.h), with their own exit statuses. Returns
// the exit status; every wait goes through sleep (none with --no-wait nor for commands),
// every upload's content through send_upload, or send_sized_upload in an extended
// session (a test's stand-ins; the program's main leaves them be).
int run_client(int argc, char** argv, const sleeper& sleep,
               send_content_function send_upload = protocol::send_checked_file_content,
               send_content_function send_sized_upload = protocol::send_file_or_stop);

}  // namespace fsrv::client
