#include "server/listing.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "protocol/tokens.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

struct dir_closer {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using dir_handle = std::unique_ptr<DIR, dir_closer>;

// A name of N characters goes into a piece of L bytes only while N + L + 2 is at most
// this: its newline and a terminating NUL still fit, so a piece of several names holds
// at most 48 bytes.
constexpr std::size_t piece_room = 49;

// Opens a fresh handle on the directory, so every listing starts at its first entry.
dir_handle open_listing(int dir_fd) {
  base::unique_fd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    trace("\nCannot list the working directory - openat: %s\n", std::strerror(errno));
    return nullptr;
  }
  dir_handle dir(::fdopendir(fd.get()));
  if (!dir) {
    trace("\nCannot list the working directory - fdopendir: %s\n", std::strerror(errno));
    return nullptr;
  }
  fd.release();  // the handle owns it now
  return dir;
}

// The next entry; nullptr at the end or on an error, which then sets error.
dirent* next_entry(DIR* dir, int& error) {
  errno = 0;
  dirent* entry = ::readdir(dir);
  error = entry ? 0 : errno;
  return entry;
}

struct piece {
  char bytes[sizeof(dirent::d_name) + 2];  // the longest name, its newline, a NUL
  std::size_t size = 0;
  std::string traced;  // the piece as the trace shows it: each name escaped, then '\n'
};

void send_piece(protocol::connection& conn, piece& p) {
  if (p.size > 0) conn.send_all(p.bytes, p.size);
  p.size = 0;
  p.traced.clear();
}

}  // namespace

void list_dir(protocol::connection& conn, int dir_fd) {
  const dir_handle dir = open_listing(dir_fd);
  if (!dir) {
    conn.send_all(protocol::end_marker);
    return;
  }
  trace("Directory Listing....\n");
  trace("DIR/FILE NAME \t TYPE\n");
  piece p;
  int error = 0;
  for (const dirent* entry = next_entry(dir.get(), error); entry;
       entry = next_entry(dir.get(), error)) {
    // An upload in progress is no file of the directory yet.
    if (base::is_temporary_name(entry->d_name)) continue;
    const std::size_t n = std::strlen(entry->d_name);
    if (n + p.size + 2 > piece_room) {
      trace("Packet ----->%s", p.traced.c_str());
      send_piece(conn, p);
    }
    std::memcpy(p.bytes + p.size, entry->d_name, n);
    p.bytes[p.size + n] = '\n';
    p.size += n + 1;
    p.traced += shown({entry->d_name, n}) + "\n";
  }
  if (error != 0) trace("\nListing cut short - readdir: %s\n", std::strerror(error));
  trace("Last Packet%s\n", p.traced.c_str());
  send_piece(conn, p);
  conn.send_all(protocol::end_marker);
}

outcome handle_list(request_state& state, bool well_formed) {
  if (!logged_in(state.login)) return not_authenticated();
  if (!well_formed) return refused("Invalid Command Sequence....\n");
  state.conn.send_all(protocol::token_suc);
  list_dir(state.conn, state.server.tree.root.get());
  return served();
}

}  // namespace fsrv::server
