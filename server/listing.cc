/*
 * Answers directory listing requests by pairing a source of entries with the protocol code that
 * formats and sends them. handle_list rejects a malformed request first, has the session's dialect
 * parse the parameters, then passes that dialect a listing_of_tree to draw entries from. The
 * status that comes back decides the outcome. list_dir drives the plain sender over the same class
 * but gives it no server, so its names go out unfiltered.
 */
#include "server/listing.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/plain/server_listing.h"
#include "protocol/server_dialect.h"
#include "server/output.h"
#include "server/servable.h"
#include "server/served_files.h"

namespace fsrv::server {

namespace {

// The served directory's entries as a dialect lists them; the files the server never
// serves are looked up once, for a listing that leaves them out.
class listing_of_tree final : public protocol::listing_source {
 public:
  listing_of_tree(int dir_fd, const server_context* server) : listing_(dir_fd), server_(server) {}

  std::string_view failure() const override { return listing_.failure(); }

  // Without a server there is nothing to build the protected set from, so every form then falls
  // back to all names.
  int for_each(protocol::listing_form form, const take_entry& take) override {
    const auto name_alone = [&](std::string_view name) {
      // A walk by name supplies no type, size or time, hence '?' and the zeros.
      return take({'?', 0, 0, std::string(name)}, shown(name));
    };
    if (form == protocol::listing_form::all_names || !server_) return listing_.for_each_name(name_alone);
    const protected_files never(*server_);
    if (form == protocol::listing_form::served_names)
      return listing_.for_each_served_name(never, name_alone);
    return listing_.for_each_file(never, [&](const listed_file& f) {
      return take({f.type, f.size, f.mtime, std::string(f.name)}, shown(f.name));
    });
  }

  // The copy adds the terminating null that a string_view may lack, and "%s" keeps percent signs
  // in the text from being read as a format.
  void trace(std::string_view text) override { server::trace("%s", std::string(text).c_str()); }

 private:
  served_listing listing_;
  const server_context* server_;
};

}  // namespace

void list_dir(protocol::connection& conn, int dir_fd) {
  listing_of_tree dir(dir_fd, nullptr);
  protocol::send_name_pieces(conn, dir);
}

outcome handle_list(request_state& state, bool well_formed) {
  using protocol::reason_code;
  if (!well_formed) return refused(reason_code::bad_request, "Invalid Command Sequence....\n");
  const std::optional<protocol::list_params> params =
      state.dialect.speaks().list_parameters(state.parameters);
  if (!params) return malformed_parameters();
  listing_of_tree dir(state.server.tree.root.get(), &state.server);
  const protocol::listing_result sent = state.dialect.speaks().send_listing(state.conn, dir, *params);
  switch (sent.status) {
    case protocol::listing_status::sent:
      return served();
    case protocol::listing_status::unreadable:
      return refused({reason_code::internal, "the directory cannot be read"}, std::string(dir.failure()));
    case protocol::listing_status::cut_short:
      break;
  }
  // Reached only through cut_short; the error number travels in the result, so later calls that
  // change errno cannot alter it.
  return refused({reason_code::internal, "the directory cannot be read"},
                 trace_text("\nListing cut short - readdir: %s\n", std::strerror(sent.error)));
}

}  // namespace fsrv::server
