#include "server/upload.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "base/file_digest.h"
#include "base/io.h"
#include "protocol/extended.h"
#include "protocol/sized_stream.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "server/file_name.h"
#include "server/kept_upload.h"
#include "server/output.h"
#include "server/servable.h"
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

// Receives the stream into the temporary file and makes it the target only when it
// arrived whole and was written whole.
outcome receive_upload(protocol::connection& conn, base::atomic_file& file, const char* name,
                       bool sync, const std::function<void()>& stored) {
  const std::string traced = shown(name);
  int write_error = 0;
  // A failed write ends the connection, so nothing more of the stream is read.
  const protocol::stream_result got = protocol::receive_stream(
      conn,
      [&](const char* data, std::size_t n) {
        if (base::write_all(file.fd(), data, n)) return true;
        write_error = errno;
        return false;
      },
      protocol::stream_pace::gather, protocol::sink_refusal::stop);
  if (write_error != 0) return not_stored(traced, "write", write_error);
  if (!got.complete()) {
    if (got.end == protocol::stream_end::failed)
      return ended(trace_text("\nUpload of %s discarded - recv: %s\n", traced.c_str(),
                              std::strerror(got.error)));
    return ended(trace_text("\nUpload of %s discarded - the connection was lost\n", traced.c_str()));
  }
  trace("%s", protocol::stream_end_trace(got.end));
  if (!file.commit(sync)) return not_stored(traced, sync ? "fsync/close/rename" : "close/rename", errno);
  stored();
  return served();
}

// Once an upload is stored whole, what was kept of an earlier one of its name by the same
// user goes: a later resume must never continue a stale part.
void drop_stale_part(const request_state& state, const base::atomic_file& file) {
  if (state.server.config.upload_resume_timeout > 0)
    drop_kept_upload(file.directory(), state.login.user_name, file.target_name());
}

// Why content that came whole was not stored, as an extended client is told.
protocol::reason_code not_stored_code(int error) {
  return reason_code_of_error(error) == protocol::reason_code::no_space
             ? protocol::reason_code::no_space
             : protocol::reason_code::internal;
}

// How often a digest read behind an upload's writes may move on: it trails them by at most
// so much.
constexpr std::uint64_t digest_piece = std::uint64_t{8} * 1024 * 1024;

// The end of an extended upload whose connection was lost: the file is kept for its user
// to resume when the server keeps cut uploads (and it may be kept), else discarded.
outcome cut_upload(base::atomic_file& file, const std::string& traced, std::uint64_t held,
                   std::uint64_t size, const protocol::sized_result& got,
                   const server_config& config) {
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
  if (got.end == protocol::sized_end::failed)
    return ended(trace_text("\nUpload of %s discarded - recv: %s\n", traced.c_str(),
                            std::strerror(got.error)));
  return ended(trace_text("\nUpload of %s discarded - the connection was lost\n", traced.c_str()));
}

// The digest the client sent after the content, against the one of the file as written.
// nullopt when they are the same; else the refusal (the file is discarded), or the end of
// a session whose digest never came (the file kept as a cut one is).
std::optional<outcome> check_digest(protocol::connection& conn, base::atomic_file& file,
                                    std::optional<base::file_digest>& digest, const char* name,
                                    const protocol::write_params& params,
                                    const server_config& config) {
  using protocol::reason_code;
  const std::string traced = shown(name);
  std::string theirs;
  const protocol::sized_result got =
      protocol::receive_exact(conn, protocol::digest_size, [&theirs](const char* d, std::size_t n) {
        theirs.append(d, n);
        return true;
      });
  if (!got.complete()) {
    digest.reset();
    return cut_upload(file, traced, params.size, params.size, got, config);
  }
  const base::result<base::sha256_digest, base::digest_error> ours = digest->finish();
  if (!ours) {
    file.discard();
    const base::error& why = ours.failure().cause;
    const std::string text =
        why.call[0] != '\0' ? std::string(why.call) + ": " + std::strerror(why.code) : why.reason;
    return refused(telling(reason_code::internal, name),
                   trace_text("\nUpload of %s discarded - %s\n", traced.c_str(), text.c_str()));
  }
  if (std::string_view(reinterpret_cast<const char*>(ours->data()), ours->size()) == theirs)
    return std::nullopt;
  file.discard();
  return refused(telling(reason_code::digest_mismatch, name),
                 trace_text("\nUpload of %s discarded - its SHA-256 digest is not the client's\n",
                            traced.c_str()));
}

// Whether an extended upload of params.size bytes that starts from start may begin, before
// a byte of it moves: not when it is larger than MAX_UPLOAD_SIZE or than the space left on
// dir's file system.
std::optional<outcome> refusal_before_stream(const server_config& config, const char* name,
                                             const protocol::write_params& params, int dir,
                                             std::uint64_t start) {
  using protocol::reason_code;
  const std::string traced = shown(name);
  const auto size_text = static_cast<unsigned long long>(params.size);
  if (config.max_upload_size && params.size > *config.max_upload_size)
    return refused(telling(reason_code::too_large, name),
                   trace_text("\nRefused - %s of %llu bytes is larger than MAX_UPLOAD_SIZE (%llu)\n",
                              traced.c_str(), size_text,
                              static_cast<unsigned long long>(*config.max_upload_size)));
  // The space an unprivileged writer may still take, in the file system's blocks. One
  // that counts no blocks at all (ramfs) has no size to run out of here.
  struct statvfs fs{};
  if (::fstatvfs(dir, &fs) != 0) {
    report_error("fstatvfs", errno);
  } else if (const std::uint64_t unit = fs.f_frsize; unit != 0 && fs.f_blocks != 0) {
    const std::uint64_t rest = params.size - std::min(start, params.size);
    const std::uint64_t blocks = rest / unit + (rest % unit != 0 ? 1 : 0);
    const unsigned long long available = fs.f_bavail;
    if (blocks > available)
      return refused(telling(reason_code::no_space, name),
                     trace_text("\nRefused - %s of %llu bytes is larger than the space left "
                                "(%llu bytes)\n",
                                traced.c_str(), size_text, available * unit));
  }
  return std::nullopt;
}

// The same in an extended session, for an upload of params.size bytes that
// refusal_before_stream admitted (before its temporary file was made): "<SUC>" and the
// offset the content starts from (what a kept upload
// that this one resumes holds already, else 0), exactly the rest of the content (and,
// asked to verify, the client's digest of the whole file), and the answer: "<SUC>" once
// the file has taken its name, else a refusal, and nothing was stored. A write that fails
// still takes the rest of the content, so that the session stays in step; a connection
// lost mid-content ends it, as a plain upload's does, and the file is kept for its user to
// resume when the server keeps cut uploads. The digest is read back from the file behind
// the writes, in a helper thread, from its first byte (a resumed upload is verified
// whole); a digest that differs discards the file: digest_mismatch.
outcome receive_upload_sized(request_state& state, upload_target& target, const char* name,
                             const protocol::write_params& params) {
  using protocol::reason_code;
  protocol::connection& conn = state.conn;
  const server_config& config = state.server.config;
  base::atomic_file& file = *target.file;
  const std::string traced = shown(name);
  const std::uint64_t start = std::min(target.start, params.size);
  if (start > 0)
    trace("\nResuming the upload of %s from byte %llu\n", traced.c_str(),
          static_cast<unsigned long long>(start));
  else if (params.resume && !file.keepable())
    trace("\nUpload of %s cannot be resumed nor kept here - it starts from byte 0\n",
          traced.c_str());
  std::optional<base::file_digest> digest;
  protocol::send_progress behind_writes;
  if (params.verify) {
    digest.emplace(file.fd(), params.size);
    digest->allow(start);
    behind_writes = [&digest, start](std::uint64_t written) { digest->allow(start + written); };
  }
  std::string head(protocol::token_suc);
  std::array<char, 8> offset{};
  protocol::put_u64(offset, start);
  head.append(offset.data(), offset.size());
  conn.send_all(head);
  const protocol::sized_result got = protocol::receive_exact_to_file(
      conn, params.size - start, file.fd(), protocol::sink_refusal::read_on, digest_piece,
      behind_writes);
  // The digest's reads of the file stop before the file is kept or goes.
  if (!got.complete()) {
    digest.reset();
    return cut_upload(file, traced, start + got.bytes, params.size, got, config);
  }
  if (got.write_error != 0) {
    digest.reset();
    // The digest that follows is read, so that the session stays in step.
    if (params.verify && !protocol::receive_exact(conn, protocol::digest_size,
                                           [](const char*, std::size_t) { return true; })
                       .complete())
      return ended(trace_text("\nUpload of %s discarded - the connection was lost\n", traced.c_str()));
    file.discard();
    return refused(telling(not_stored_code(got.write_error), name),
                   trace_text("\nUpload of %s discarded - write: %s\n", traced.c_str(),
                              std::strerror(got.write_error)));
  }
  if (digest) {
    if (std::optional<outcome> refusal = check_digest(conn, file, digest, name, params, config))
      return *refusal;
  }
  if (!file.commit(config.sync_uploads)) {
    const int error = errno;
    return refused(telling(not_stored_code(error), name),
                   trace_text("\nUpload of %s discarded - %s: %s\n", traced.c_str(),
                              config.sync_uploads ? "fsync/close/rename" : "close/rename",
                              std::strerror(error)));
  }
  drop_stale_part(state, file);
  conn.send_all(protocol::token_suc);
  return served();
}

// How long a resumed upload waits for the session that still holds its kept part: one
// whose connection was cut keeps it once it has written what had reached it (what its
// client had sent, and an orphaned socket's last bytes). Well within a client's reply
// timeout.
constexpr std::chrono::seconds holder_wait{5};

std::string open_error(const char* name) {
  return trace_text("\nError opening the file - %s\n", shown(name).c_str());
}

// Sends "<SUC>" and receives the client's stream into name, beneath the served directory;
// the file is replaced only by a stream that arrived whole, up to its end marker (in an
// extended session, as long as params declared). Refused before "<SUC>"; served once the
// stream has been taken, whatever became of it (the trace tells; the client awaits no
// reply); ended when the connection was lost mid-stream.
outcome write_file(request_state& state, const char* name, const protocol::write_params* params) {
  trace(".....write_file.....");
  // An extended upload may be kept when it is cut, for its user to resume; a kept one is
  // continued only by an upload that is verified, whose digest covers the whole file:
  // nothing else tells that the bytes kept are of the file the client sends now.
  std::optional<keep_request> keep;
  upload_admission admit;
  if (params) {
    keep = keep_request{state.login.user_name, params->size, params->resume && params->verify,
                        holder_wait};
    admit = [&state, name, params](int dir, std::uint64_t start) {
      return refusal_before_stream(state.server.config, name, *params, dir, start);
    };
  }
  upload_target target = open_upload_target(state.server, name, keep, admit);
  switch (target.status) {
    case target_status::ready:
      break;
    case target_status::turned_away:
      return target.turned;
    case target_status::refused:
      return refused(telling(reason_code_of(target.refusal), name),
                     refusal_text(name, target.refusal));
    case target_status::failed:
      report_error(target.failure.call, target.failure.code);
      return refused(telling(reason_code_of_error(target.failure.code), name), open_error(name));
  }
  if (params) return receive_upload_sized(state, target, name, *params);
  state.conn.send_all(protocol::token_suc);
  base::atomic_file& file = *target.file;
  return receive_upload(state.conn, file, name, state.server.config.sync_uploads,
                        [&state, &file] { drop_stale_part(state, file); });
}

}  // namespace

outcome handle_write(request_state& state, const protocol::parsed_file_request& request) {
  using protocol::reason_code;
  if (request.status != protocol::file_request_status::ok) return refused(reason_code::bad_request);
  const std::optional<protocol::write_params> params =
      state.dialect.speaks().write_parameters(state.parameters);
  if (!params) return malformed_parameters();
  if (!take_file_name(state.login, request.name)) return refused_name_too_long(request.name);
  return write_file(state, state.login.file_name,
                    state.dialect.speaks().abilities().resume ? &*params : nullptr);
}

}  // namespace fsrv::server
