#pragma once

#include <string>
#include <string_view>

#include "server/handler.h"

namespace fsrv::server {

// Copies the name of an 'r' or 'w' request into the login record's file name field. A
// name too long for the field is refused, never cut: a cut name would be another file.
bool take_file_name(login_record& login, std::string_view name);

// Why take_file_name refused a name, as the trace says it.
std::string name_too_long();

}  // namespace fsrv::server
