#pragma once

#include <optional>

#include "server/http/exchange.h"

// Who a request comes from: HTTP Basic on the request itself, or the session cookie of the
// login form, every password checked by the login checker; and the form's login and
// logout.
namespace fsrv::server::http {

struct login_found {
  std::optional<requester> who;      // a valid login
  std::optional<response> refused{};  // a login given and refused (its answer)
};

login_found find_login(exchange& ex);

// The answer to a request that needs a login and carries none: the login page, with the
// Basic challenge for scripts (not for a browser).
response not_logged_in(const exchange& ex);

// POST /.fsrv/login: the form's user and password; a session cookie when they hold.
reply log_in(exchange& ex);
// POST /.fsrv/logout: the cookie cleared.
reply log_out(const exchange& ex);

}  // namespace fsrv::server::http
