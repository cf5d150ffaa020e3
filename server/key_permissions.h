#pragma once

#include <sys/stat.h>

namespace fsrv::server {

// Whether others than a secret key file's owner may get at it. As ssh judges private
// keys, any access by group or others is too much, with one exception, as PostgreSQL
// makes it: a key that root owns may be readable by its group, the usual way to hand a
// key to a service's group alone (Debian's ssl-cert, or root:fsrv 0640) without letting
// the service change it.
bool key_too_open(const struct stat& st);

}  // namespace fsrv::server
