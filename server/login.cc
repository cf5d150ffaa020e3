#include "server/login.h"

void handle_user(request_state&, std::string_view) {}
void handle_password(request_state&, std::string_view) {}
