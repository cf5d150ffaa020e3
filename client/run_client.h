#pragma once

#include "client/connect.h"
#include "client/session.h"

namespace fsrv::client {

// The client program from its command line to its end: reads the options and the
// address, connects, logs in and runs the menu until the session ends, or the commands
// given in its place (client/script_session.h), with their own exit statuses. Returns
// the exit status; every wait goes through sleep (none with --no-wait nor for commands).
int run_client(int argc, char** argv, const sleeper& sleep);

}  // namespace fsrv::client
