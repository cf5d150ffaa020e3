#include "client/listing.h"

#include "client/output.h"

void show_listing(client_context&) { say("\nThis entry is not available yet.\n"); }
