#include "client/download.h"

#include "client/output.h"

void receive_file(client_context&) { say("\nThis entry is not available yet.\n"); }
