#pragma once

#include "client/connect.h"

namespace fsrv::client {

// The client program from its command line to its end: reads the options and the
// address, connects, logs in and runs the menu until the session ends. Returns the exit
// status; every wait goes through sleep (none with --no-wait).
int run_client(int argc, char** argv, const sleeper& sleep);

}  // namespace fsrv::client
