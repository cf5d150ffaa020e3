/*
 * Answers a read request by passing it through a chain of checks, each of which can end it with a
 * refusal: the request's form, the dialect's parameters, the length of the name, then the tree's
 * own opening of the file. What passes is wrapped as a source that the session's dialect streams
 * from. The status the dialect returns is then mapped to an outcome, which decides whether the
 * session goes on to the next request or the connection closes.
 */
#include "server/download.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "protocol/reasons.h"
#include "protocol/server_dialect.h"
#include "protocol/stream.h"
#include "server/file_name.h"
#include "server/output.h"
#include "server/servable.h"
#include "server/served_files.h"

namespace fsrv::server {

namespace {

using protocol::reason_code;

// The trace line that follows every failure of read_file.
constexpr const char* read_file_error = ".....read_file returned error.....\n";

// A refusal of name: the trace text, then read_file's own line.
outcome refusal_of(reason_code code, const char* name, const std::string& text) {
  // The closing trace line is added here, so callers pass their text without it; the dropped
  // outcomes below do not come through here and append it themselves.
  return refused(telling(code, name), text + read_file_error);
}

// A refusal of name that no trace line of the plain protocol words: "\nRefused - NAME
// PHRASE\n" and read_file's own line.
outcome refused_as(reason_code code, const char* name) {
  return refusal_of(code, name,
                    trace_text("\nRefused - %s: %s\n", shown(name).c_str(),
                               std::string(protocol::reason_phrase(code)).c_str()));
}

// The tree's refusal of name, as the client is told it.
outcome refusal_of(const tree_refusal& refusal, const char* name) {
  return refusal_of(reason_code_of(refusal), name, refusal.trace);
}

// The file the tree opened, as the dialect sends it.
class download_source final : public protocol::file_source {
 public:
  // Borrows the opened file without owning it, so the served_download must outlive this object.
  explicit download_source(served_download& file) : file_(file) {}
  int fd() const override { return file_.fd(); }
  std::uint64_t size() const override { return file_.size(); }
  std::int64_t mtime_ns() const override { return file_.mtime_ns(); }
  void watch() override { file_.watch(); }
  bool changed() const override { return file_.changed(); }

 private:
  served_download& file_;
};

// What became of sending name.
outcome outcome_of(const protocol::file_send_result& r, const char* name) {
  using protocol::file_send_status;
  // The trace gets the name as shown() renders it, while telling() takes the name as it came.
  const std::string traced = shown(name);
  const char* error = std::strerror(r.error);
  switch (r.status) {
    case file_send_status::sent:
      return served();
    case file_send_status::start_unreadable:
      return refusal_of(reason_code::internal, name,
                        trace_text("\nRefused - %s: pread: %s\n", traced.c_str(), error));
    // Nothing of the file has gone out in this case, so a plain refusal is enough and the session
    // continues.
    case file_send_status::marker_at_start:
      return refusal_of(reason_code::internal, name, refusal_text(name, refusal_reason::end_marker));
    case file_send_status::not_same_file:
      return refused_as(reason_code::not_same_file, name);
    case file_send_status::offset_past_end:
      return refused_as(reason_code::offset_past_end, name);
    case file_send_status::seek_failed:
      return refusal_of(reason_code::internal, name,
                        trace_text("\nRefused - %s: lseek: %s\n", traced.c_str(), error));
    // The cases ending in _cut drop the connection, because the client is already reading content
    // and would take a refusal for more of it.
    case file_send_status::marker_inside_cut:
      // The shift turns bytes into MiB: a window of 67108864 bytes would print as 64.
      return dropped(trace_text("\nStopped - %s holds the end marker past its first %llu MiB: the "
                                "connection ends before it\n%s",
                                traced.c_str(),
                                static_cast<unsigned long long>(protocol::marker_check_window >> 20),
                                read_file_error));
    case file_send_status::read_failed_cut:
      return dropped(trace_text("\nread: %s\n\nRead failed....\n%s", error, read_file_error));
    case file_send_status::send_failed_cut:
      return dropped(trace_text("\nSend failed - sendfile: %s\n%s", error, read_file_error));
    case file_send_status::changed_cut:
      return dropped(trace_text("\nStopped - %s changed while it was sent: the connection ends "
                                "before its end marker\n%s",
                                traced.c_str(), read_file_error));
    // The cases ending in _told are refusals even though sending failed, so the next request can
    // follow on the same connection.
    case file_send_status::read_failed_told:
      return refusal_of(reason_code::internal, name,
                        trace_text("\nread: %s\n\nRead failed....\n", error));
    case file_send_status::changed_told:
      return refused_as(reason_code::changed, name);
    case file_send_status::digest_failed_told:
      // Leaves the switch for the return below it, which words the trace from r.detail instead of
      // an errno text.
      break;
  }
  return refusal_of(reason_code::internal, name,
                    trace_text("\nRefused - %s: %s\n", traced.c_str(), r.detail.c_str()));
}

}  // namespace

outcome handle_read(request_state& state, const protocol::parsed_file_request& request) {
  if (request.status == protocol::file_request_status::no_space)
    return refused(reason_code::bad_request);
  // Numbering starts at 2: the name "ab" gives "2 - a" and "3 - b". The loop runs before the
  // status check, so a name refused there is still traced.
  for (std::size_t i = 0; i < request.name.size(); ++i)
    trace("\n%zu - %s\n", i + 2, shown(request.name.substr(i, 1)).c_str());
  if (request.status != protocol::file_request_status::ok) return refused(reason_code::bad_request);
  // Parsed before the name is stored, so a malformed block leaves the login record's file name as
  // it was and opens nothing.
  const std::optional<protocol::read_params> params =
      state.dialect.speaks().read_parameters(state.parameters);
  if (!params) return malformed_parameters();
  if (!take_file_name(state.login, request.name)) return refused_name_too_long(request.name);
  // Points into the login record, not into the request, and is used until the outcome is built.
  const char* name = state.login.file_name;
  // Holds the open file until the handler returns, which keeps the reference inside source valid
  // throughout send_file.
  download_opening opening = open_for_download(state.server, name);
  if (!opening.file) return refusal_of(opening.refusal, name);
  download_source source(*opening.file);
  return outcome_of(state.dialect.speaks().send_file(state.conn, source, *params), name);
}

}  // namespace fsrv::server
