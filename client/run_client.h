#pragma once

#include "client/connect.h"

namespace fsrv::client {

// The client program from its command line to its end: checks the argument, connects,
// logs in and runs the menu until the session ends. Returns the exit status; every wait
// goes through sleep.
int run_client(int argc, char** argv, const sleeper& sleep);

}  // namespace fsrv::client
