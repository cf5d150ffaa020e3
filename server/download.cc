#include "server/download.h"

void handle_read(request_state&, std::string_view) {}
