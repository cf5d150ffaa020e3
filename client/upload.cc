#include "client/upload.h"

#include "client/output.h"

void send_file(client_context&) { say("\nThis entry is not available yet.\n"); }
