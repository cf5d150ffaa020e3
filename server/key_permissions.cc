/*
 * Judges a key file by owner and mode: another user's 0640 leaves 040, too open.
 */
#include "server/key_permissions.h"

namespace fsrv::server {

bool key_too_open(const struct stat& st) {
  const mode_t allowed = st.st_uid == 0 ? S_IRGRP : 0;
  return (st.st_mode & 077 & ~allowed) != 0;
}

}  // namespace fsrv::server
