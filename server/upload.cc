#include "server/upload.h"

void handle_write(request_state&, std::string_view) {}
