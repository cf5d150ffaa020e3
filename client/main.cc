#include <sys/prctl.h>

#include <thread>

#include "client/run_client.h"

int main(int argc, char** argv) {
  // No core dump and no ptrace by the same user, for the client's whole life: the password
  // passes through the input buffer, strings and the request buffer, and may be asked for
  // again at any of three tries; marking the process from its start leaves no moment in
  // which one of those copies could be dumped or read.
  ::prctl(PR_SET_DUMPABLE, 0);
  return fsrv::client::run_client(argc, argv, [](std::chrono::seconds wait) {
    std::this_thread::sleep_for(wait);
  });
}
