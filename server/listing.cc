#include "server/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/unique_fd.h"
#include "protocol/extended.h"
#include "protocol/tokens.h"
#include "server/output.h"
#include "server/servable.h"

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

// A fresh handle on the directory, so every listing starts at its first entry, or the
// trace text of why there is none.
struct opened_listing {
  dir_handle dir;
  std::string failure;
};

opened_listing open_listing(int dir_fd) {
  base::unique_fd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return {nullptr, trace_text("\nCannot list the working directory - openat: %s\n",
                                std::strerror(errno))};
  dir_handle dir(::fdopendir(fd.get()));
  if (!dir)
    return {nullptr, trace_text("\nCannot list the working directory - fdopendir: %s\n",
                                std::strerror(errno))};
  fd.release();  // the handle owns it now
  return {std::move(dir), {}};
}

// The next entry; nullptr at the end or on an error, which then sets error.
dirent* next_entry(DIR* dir, int& error) {
  errno = 0;
  dirent* entry = ::readdir(dir);
  error = entry ? 0 : errno;
  return entry;
}

// Hands take the name of each entry a listing shows, as the directory yields them, while
// take returns true: an upload in progress is no file of the directory yet. The errno of
// a readdir that failed, 0 when every entry came.
template <typename Take>
int for_each_listed(DIR* dir, Take take) {
  int error = 0;
  for (const dirent* entry = next_entry(dir, error); entry; entry = next_entry(dir, error)) {
    if (base::is_temporary_name(entry->d_name)) continue;
    if (!take(std::string_view(entry->d_name))) return 0;
  }
  return error;
}

// The first letter `ls -l` shows for a file of mode.
char type_letter(mode_t mode) {
  if (S_ISREG(mode)) return '-';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  return '?';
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
  const opened_listing listing = open_listing(dir_fd);
  if (!listing.dir) {
    trace("%s", listing.failure.c_str());
    conn.send_all(protocol::end_marker);
    return;
  }
  trace("Directory Listing....\n");
  trace("DIR/FILE NAME \t TYPE\n");
  piece p;
  const int error = for_each_listed(listing.dir.get(), [&](std::string_view name) {
    if (name.size() + p.size + 2 > piece_room) {
      trace("Packet ----->%s", p.traced.c_str());
      send_piece(conn, p);
    }
    std::memcpy(p.bytes + p.size, name.data(), name.size());
    p.bytes[p.size + name.size()] = '\n';
    p.size += name.size() + 1;
    p.traced += shown(name) + "\n";
    return true;
  });
  if (error != 0) trace("\nListing cut short - readdir: %s\n", std::strerror(error));
  trace("Last Packet%s\n", p.traced.c_str());
  send_piece(conn, p);
  conn.send_all(protocol::end_marker);
}

// Whether an extended listing leaves the entry out: a file the server never serves,
// whatever name leads to it (its configuration, its password file, its TLS files, or a
// link to one of them), which a client could not download anyway. st: the entry itself.
bool never_served(const protected_files& never, int dir_fd, const std::string& name,
                  const struct stat& st) {
  if (S_ISREG(st.st_mode)) return never.hold(st);
  struct stat target{};
  return S_ISLNK(st.st_mode) && ::fstatat(dir_fd, name.c_str(), &target, 0) == 0 &&
         never.hold(target);
}

outcome list_dir_extended(protocol::connection& conn, const server_context& server, int dir_fd) {
  using protocol::reason_code;
  const opened_listing listing = open_listing(dir_fd);
  if (!listing.dir)
    return refused({reason_code::internal, "the directory cannot be read"}, listing.failure);
  // "<SUC>", the length (filled in at the end), the entries: one send.
  std::string out(protocol::token_suc);
  out.append(8, '\0');
  std::string traced;
  bool too_large = false;
  const protected_files never(server);
  const int error = for_each_listed(listing.dir.get(), [&](std::string_view name) {
    protocol::listing_entry entry{'?', 0, 0, std::string(name)};
    struct stat st{};
    if (::fstatat(dir_fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.type = type_letter(st.st_mode);
      entry.size = static_cast<std::uint64_t>(st.st_size);
      entry.mtime = st.st_mtim.tv_sec;
      if (never_served(never, dir_fd, entry.name, st)) return true;
    } else if (errno == ENOENT) {
      return true;  // gone since the directory named it
    }
    if (!protocol::append_listing_entry(out, entry)) return true;
    traced += shown(name) + " \t " + entry.type + "\n";
    too_large = out.size() - protocol::token_suc.size() - 8 > protocol::max_listing_size;
    return !too_large;
  });
  if (error != 0)
    return refused({reason_code::internal, "the directory cannot be read"},
                   trace_text("\nListing cut short - readdir: %s\n", std::strerror(error)));
  if (too_large)
    return refused({reason_code::internal, "the listing is too large"},
                   trace_text("\nListing refused - larger than %llu bytes\n",
                              static_cast<unsigned long long>(protocol::max_listing_size)));
  const std::uint64_t length = out.size() - protocol::token_suc.size() - 8;
  protocol::put_u64(std::span<char, 8>(out.data() + protocol::token_suc.size(), 8), length);
  trace("Directory Listing....\n");
  trace("DIR/FILE NAME \t TYPE\n%s", traced.c_str());
  conn.send_all(out);
  return served();
}

outcome handle_list(request_state& state, bool well_formed) {
  if (!well_formed)
    return refused(protocol::reason_code::bad_request, "Invalid Command Sequence....\n");
  if (state.dialect.speaks().abilities().reasons)
    return list_dir_extended(state.conn, state.server, state.server.tree.root.get());
  state.conn.send_all(protocol::token_suc);
  list_dir(state.conn, state.server.tree.root.get());
  return served();
}

}  // namespace fsrv::server
