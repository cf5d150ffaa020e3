#include "protocol/server_dialect.h"

#include <cerrno>

#include "base/io.h"
#include "protocol/plain/server_listing.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

// The protocol as every peer speaks it: no parameters, a bare "<ERR>", streams that end
// at the end marker.
class plain_server final : public server_dialect {
 public:
  dialect_abilities abilities() const override { return {}; }
  framing request_framing() const override { return framing::plain; }
  std::size_t parameters_size(char) const override { return 0; }
  std::optional<read_params> read_parameters(std::string_view) const override { return read_params{}; }
  std::optional<upload_declaration> write_parameters(std::string_view) const override {
    return upload_declaration{};
  }
  std::string_view login_answer() const override { return token_suc; }
  std::string refusal_bytes(const refusal&) const override { return std::string(token_err); }
  std::optional<list_params> list_parameters(std::string_view) const override { return list_params{}; }
  listing_result send_listing(connection& conn, listing_source& dir,
                              const list_params&) const override {
    conn.send_all(token_suc);
    send_name_pieces(conn, dir);
    return {};
  }
  file_send_result send_file(connection& conn, file_source& file, const read_params&) const override;
  upload_result receive_upload(connection& conn, int fd, std::uint64_t,
                               const upload_declaration&) const override;
  void acknowledge_upload(connection&) const override {}  // the client awaits no answer
};

// "<SUC>", then the stream up to its end marker. A failed write ends the connection, so
// nothing more of the stream is read.
upload_result plain_server::receive_upload(connection& conn, int fd, std::uint64_t,
                                           const upload_declaration&) const {
  conn.send_all(token_suc);
  int write_error = 0;
  const stream_result got = receive_stream(
      conn,
      [&](const char* data, std::size_t n) {
        if (base::write_all(fd, data, n)) return true;
        write_error = errno;
        return false;
      },
      stream_pace::gather, sink_refusal::stop);
  if (write_error != 0) return {upload_status::write_failed_cut, 0, write_error, {}, nullptr};
  if (!got.complete())
    return {upload_status::cut, got.bytes, got.end == stream_end::failed ? got.error : 0, {}, nullptr};
  return {upload_status::whole, 0, 0, {}, stream_end_trace(got.end)};
}

// "<SUC>", the content and the end marker. The start of the file is looked at before
// "<SUC>", so that a marker there is still a plain refusal; the rest as it is sent. What
// went out may be a mix of the file before and after a write: the end marker would tell
// the client it is the file, so, as for a marker inside the file, the connection ends
// before it, and the client keeps nothing.
file_send_result plain_server::send_file(connection& conn, file_source& file,
                                         const read_params&) const {
  const std::optional<start_check> start = check_file_start(file.fd(), marker_check_window);
  if (!start) return {file_send_status::start_unreadable, errno, {}};
  if (start->marker) return {file_send_status::marker_at_start, 0, {}};
  file.watch();
  conn.send_all(token_suc);
  const send_result sent = send_checked_file_content(conn, file.fd(), start->checked);
  switch (sent.status) {
    case send_status::marker:
      return {file_send_status::marker_inside_cut, 0, {}};
    case send_status::read_failed:
      return {file_send_status::read_failed_cut, sent.error, {}};
    case send_status::send_failed:
      return {file_send_status::send_failed_cut, sent.error, {}};
    case send_status::ok:
    case send_status::shrank:  // not told apart from the end of the file
      break;
  }
  if (file.changed()) return {file_send_status::changed_cut, 0, {}};
  conn.send_all(end_marker);
  return {};
}

}  // namespace

std::unique_ptr<server_dialect> make_plain_server_dialect() { return std::make_unique<plain_server>(); }

}  // namespace fsrv::protocol
