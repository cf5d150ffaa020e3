#include "client/output.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    say("Usage : %s <IP Address>\n", argv[0]);
    return 255;
  }
  return 0;
}
