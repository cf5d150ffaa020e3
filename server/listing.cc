#include "server/listing.h"

void handle_list(request_state&, std::string_view) {}
