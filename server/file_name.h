#pragma once

#include <string>
#include <string_view>

#include "server/handler.h"

namespace fsrv::server {

// Copies the name of an 'r' or 'w' request into the login record's file name field. A
// name too long for the field is refused, never cut: a cut name would be another file.
bool take_file_name(login_record& login, std::string_view name);

// The refusal of a name take_file_name refused, as the trace says it and a client that
// hears reasons is told.
outcome refused_name_too_long(std::string_view name);

}  // namespace fsrv::server
