#include <thread>

#include "client/run_client.h"

int main(int argc, char** argv) {
  return fsrv::client::run_client(argc, argv, [](std::chrono::seconds wait) {
    std::this_thread::sleep_for(wait);
  });
}
