#include "server/upload.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "protocol/reasons.h"
#include "protocol/server_dialect.h"
#include "server/file_name.h"
#include "server/kept_upload.h"
#include "server/output.h"
#include "server/servable.h"
#include "server/served_files.h"
#include "server/upload_target.h"

namespace fsrv::server {

namespace {

// The end of a session whose upload was not stored: the connection closes at once, so
// that a client still sending learns of it.
outcome not_stored(const std::string& name, const char* call, int error) {
  return ended(trace_text("\nUpload of %s discarded - %s: %s\n"
                          "\nClosing the connection: the upload of %s was not stored\n",
                          name.c_str(), call, std::strerror(error), name.c_str()));
}

// Once an upload is stored whole, what was kept of an earlier one of its name by the same
// user goes: a later resume must never continue a stale part.
void drop_stale_part(const request_state& state, const base::atomic_file& file) {
  if (state.server.config.upload_resume_timeout > 0)
    drop_kept_upload(file.directory(), state.login.user_name, file.target_name());
}

// Why content that came whole was not stored, as a client that is told hears it.
protocol::reason_code not_stored_code(int error) {
  return reason_code_of_error(error) == protocol::reason_code::no_space
             ? protocol::reason_code::no_space
             : protocol::reason_code::internal;
}

// The end of an upload whose connection was lost: the file is kept for its user to resume
// when the server keeps cut uploads (and it may be kept), else discarded.
outcome cut_upload(base::atomic_file& file, const std::string& traced, std::uint64_t held,
                   std::uint64_t size, int receive_error, const server_config& config) {
  if (file.keepable()) {
    const cut_upload_end end = keep_cut_upload(file, std::chrono::seconds(config.upload_resume_timeout));
    for (const std::string& gone : end.removed)
      trace("\nRemoved the leftover upload file %s\n", shown(gone).c_str());
    if (end.kept)
      return ended(trace_text("\nUpload of %s cut at %llu of %llu bytes - kept for %u seconds to "
                              "be resumed\n",
                              traced.c_str(), static_cast<unsigned long long>(held),
                              static_cast<unsigned long long>(size), config.upload_resume_timeout));
    // A whole upload of the name was stored meanwhile: nothing of this one is of use.
    return ended(trace_text("\nUpload of %s cut at %llu of %llu bytes - discarded, the whole file "
                            "was stored meanwhile\n",
                            traced.c_str(), static_cast<unsigned long long>(held),
                            static_cast<unsigned long long>(size)));
  }
  if (receive_error != 0)
    return ended(trace_text("\nUpload of %s discarded - recv: %s\n", traced.c_str(),
                            std::strerror(receive_error)));
  return ended(trace_text("\nUpload of %s discarded - the connection was lost\n", traced.c_str()));
}

std::string open_error(const char* name) {
  return trace_text("\nError opening the file - %s\n", shown(name).c_str());
}

// A resumed upload that ran out of room goes back to what was kept before it (its first
// start bytes) and stays kept, so that once there is room a resume goes on from there:
// nothing kept is lost. nullopt when it is no such upload, or cannot be kept.
std::optional<outcome> keep_what_was_kept(base::atomic_file& file, const char* name, int error,
                                          std::uint64_t start, const server_config& config) {
  if (start == 0 || not_stored_code(error) != protocol::reason_code::no_space ||
      ::ftruncate(file.fd(), static_cast<off_t>(start)) != 0 || !file.keep())
    return std::nullopt;
  return refused(telling(protocol::reason_code::no_space, name),
                 trace_text("\nUpload of %s stopped - write: %s - kept at the %llu bytes it "
                            "held before, for %u seconds to be resumed\n",
                            shown(name).c_str(), std::strerror(error),
                            static_cast<unsigned long long>(start), config.upload_resume_timeout));
}

// What became of content that did not come whole into file (from start on), or did and
// was not stored.
outcome not_stored(base::atomic_file& file, const char* name, const protocol::upload_result& got,
                   std::uint64_t start, std::uint64_t size, const server_config& config) {
  using protocol::upload_status;
  const std::string traced = shown(name);
  switch (got.status) {
    case upload_status::whole:
    case upload_status::cut:
      break;
    case upload_status::write_failed_cut:
      return not_stored(traced, "write", got.error);
    case upload_status::write_failed_told:
      if (std::optional<outcome> kept = keep_what_was_kept(file, name, got.error, start, config))
        return *kept;
      file.discard();
      return refused(telling(not_stored_code(got.error), name),
                     trace_text("\nUpload of %s discarded - write: %s\n", traced.c_str(),
                                std::strerror(got.error)));
    case upload_status::lost:
      return ended(trace_text("\nUpload of %s discarded - the connection was lost\n", traced.c_str()));
    case upload_status::digest_unreadable_told:
      file.discard();
      return refused(telling(protocol::reason_code::internal, name),
                     trace_text("\nUpload of %s discarded - %s\n", traced.c_str(), got.detail.c_str()));
    case upload_status::digest_mismatch_told:
      file.discard();
      return refused(telling(protocol::reason_code::digest_mismatch, name),
                     trace_text("\nUpload of %s discarded - its SHA-256 digest is not the client's\n",
                                traced.c_str()));
  }
  return cut_upload(file, traced, got.held, size, got.error, config);
}

// Stores content that came whole under its name, and tells the client when the dialect
// does; a client that cannot be told that it was not is told by the connection's end.
outcome store(request_state& state, base::atomic_file& file, const char* name,
              const protocol::upload_result& got) {
  const protocol::server_dialect& dialect = state.dialect.speaks();
  const bool sync = state.server.config.sync_uploads;
  if (got.end_trace) trace("%s", got.end_trace);
  if (!file.commit(sync)) {
    const int error = errno;
    if (!dialect.abilities().acknowledges)
      return not_stored(shown(name), sync ? "fsync/close/rename" : "close/rename", error);
    return refused(telling(not_stored_code(error), name),
                   trace_text("\nUpload of %s discarded - %s: %s\n", shown(name).c_str(),
                              sync ? "fsync/close/rename" : "close/rename", std::strerror(error)));
  }
  drop_stale_part(state, file);
  dialect.acknowledge_upload(state.conn);
  return served();
}

// Receives the client's content into name, beneath the served directory; the file is
// replaced only by content that arrived whole (a kept upload continued from where it was
// cut). Refused before "<SUC>"; ended when the connection was lost mid-stream.
outcome write_file(request_state& state, const char* name, const protocol::upload_declaration& declared) {
  trace(".....write_file.....");
  std::optional<declared_upload> sized;
  // A kept part is continued only by an upload that is verified, whose digest covers the
  // whole file: nothing else tells that the bytes kept are of the file the client sends now.
  if (declared.size) sized = declared_upload{*declared.size, declared.resume && declared.verify};
  upload_target target = open_for_upload(state.server, name, state.login.user_name, sized);
  switch (target.status) {
    case target_status::ready:
      break;
    case target_status::turned_away:
      return refused(telling(reason_code_of(target.turned), name), target.turned.trace);
    case target_status::refused:
      return refused(telling(reason_code_of(target.refusal), name),
                     refusal_text(name, target.refusal));
    case target_status::failed:
      report_error(target.failure.call, target.failure.code);
      return refused(telling(reason_code_of_error(target.failure.code), name), open_error(name));
  }
  base::atomic_file& file = *target.file;
  const std::uint64_t size = declared.size.value_or(0);
  const std::uint64_t start = std::min(target.start, size);
  if (start > 0)
    trace("\nResuming the upload of %s from byte %llu\n", shown(name).c_str(),
          static_cast<unsigned long long>(start));
  else if (declared.resume && !file.keepable())
    trace("\nUpload of %s cannot be resumed nor kept here - it starts from byte 0\n",
          shown(name).c_str());
  const protocol::upload_result got =
      state.dialect.speaks().receive_upload(state.conn, file.fd(), start, declared);
  if (got.status != protocol::upload_status::whole)
    return not_stored(file, name, got, start, size, state.server.config);
  return store(state, file, name, got);
}

}  // namespace

outcome handle_write(request_state& state, const protocol::parsed_file_request& request) {
  using protocol::reason_code;
  if (request.status != protocol::file_request_status::ok) return refused(reason_code::bad_request);
  const std::optional<protocol::upload_declaration> params =
      state.dialect.speaks().write_parameters(state.parameters);
  if (!params) return malformed_parameters();
  if (!take_file_name(state.login, request.name)) return refused_name_too_long(request.name);
  return write_file(state, state.login.file_name, *params);
}

}  // namespace fsrv::server
