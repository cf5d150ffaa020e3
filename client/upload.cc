#include "client/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/file_digest.h"
#include "base/unique_fd.h"
#include "client/cut_notice.h"
#include "client/file_prompt.h"
#include "client/progress.h"
#include "client/request.h"
#include "client/upload_content.h"
#include "protocol/extended.h"
#include "protocol/sized_stream.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"

namespace fsrv::client {

namespace {

// A local file ready to be sent: no end marker begins before checked.
struct local_file {
  base::unique_fd fd;
  std::uint64_t checked = 0;
};

// A local file that cannot go: why, as a run of commands says it.
using local_result = base::result<base::unique_fd, std::string>;

// The call that failed on the local file, and the menu's line for it.
std::string unreadable(transfer_events& events, const char* call, int error) {
  std::string why = std::string(call) + ": " + std::strerror(error);
  events.step("\nError - File can't be read - %s...\n", why.c_str());
  return why;
}

// Opens the local file for sending, or says why it cannot go: it does not exist, is not
// a regular file (only that can be sent whole), or cannot be read.
local_result open_regular_file(transfer_events& events, const std::string& name,
                               struct stat& status) {
  if (::stat(name.c_str(), &status) != 0) {
    const int error = errno;
    const std::string why = "cannot open " + name + ": " + std::strerror(error);
    // The fixed line, then which file and why.
    events.step("\nError - File doesn't exist...\n%s\n", why.c_str());
    return why;
  }
  if (!S_ISREG(status.st_mode)) {
    events.step("\nError - %s is not a regular file, not sent...\n", name.c_str());
    return std::string("not a regular file");
  }
  base::unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unreadable(events, "open", errno);
  // The size that is announced is the opened file's.
  if (::fstat(fd.get(), &status) != 0) return unreadable(events, "fstat", errno);
  return fd;
}

// For the plain protocol, the file also may not hold the end marker in its first
// protocol::marker_check_window bytes, or it would arrive cut short (the rest is checked
// as it is sent).
base::result<local_file, std::string> open_local_file(transfer_events& events,
                                                      const std::string& name,
                                                      struct stat& status) {
  local_result fd = open_regular_file(events, name, status);
  if (!fd) return fd.failure();
  const std::optional<protocol::start_check> start =
      protocol::check_file_start(fd->get(), protocol::marker_check_window);
  if (!start) return unreadable(events, "read", errno);
  if (start->marker) {
    events.step(
        "\nError - File holds the end marker <EOF> and would arrive cut short, not sent...\n");
    return std::string("the file holds the end marker <EOF> and would arrive cut short");
  }
  return local_file{std::move(*fd), start->checked};
}

// The upload was given up midway (a local read failed, the file shrank, or it holds the
// marker): the connection is to close before the upload is whole.
command_result abandoned(const std::string& why) {
  return failed(exit_status::local_file, why + ", the upload is abandoned",
                session_end::transfer_failed);
}

void say_read_failure(transfer_events& events, int error, const std::string& name) {
  events.step("\nError - read: %s - the upload of %s failed, the server keeps its copy...\n",
              std::strerror(error), name.c_str());
}

// The upload start the server gave, when it is one the request allows: 0, or with resume
// up to the size.
std::optional<std::uint64_t> take_start(client_context& context, bool resume, std::uint64_t size,
                                        command_result& failure) {
  const std::optional<std::string> start = receive_bytes(context, 8);
  if (!start) {
    failure = lost_connection();
    return std::nullopt;
  }
  const std::uint64_t offset = protocol::get_u64(std::span<const char, 8>(start->data(), 8));
  if (offset == 0 || (resume && offset <= size)) return offset;
  failure = result_of(
      malformed("an upload that starts at byte " + std::to_string(offset) + ", not at 0 as asked"));
  return std::nullopt;
}

// Says where an upload that asked to resume, or that the server continues, starts.
void say_start(transfer_events& events, const std::string& name, std::uint64_t start,
               bool resume) {
  if (start > 0)
    events.notice("Continuing the upload of %s from byte %llu", name.c_str(),
                  static_cast<unsigned long long>(start));
  // Asked to resume, the server gives 0 when it kept nothing (no cut, or a tree that
  // keeps no extended attributes): a resume that never happened is said aloud.
  else if (resume)
    events.notice(
        "Nothing of %s is kept on the server to continue - the upload starts from its "
        "first byte",
        name.c_str());
}

// What a send of sized content that did not go whole leads to: the upload abandoned (a
// local read failed, the file shrank), or the connection lost with what the server may
// keep (kept); nullopt when it went whole.
std::optional<command_result> sent_failure(transfer_events& events, const protocol::send_result& r,
                                           const std::string& name, const std::string& kept) {
  switch (r.status) {
    case protocol::send_status::ok: break;
    case protocol::send_status::shrank:
      events.step(
          "\nError - %s shrank while it was sent - the upload failed, the server keeps its "
          "copy...\n",
          name.c_str());
      return abandoned("the file shrank while it was sent");
    case protocol::send_status::read_failed:
      say_read_failure(events, r.error, name);
      return abandoned(std::string("read: ") + std::strerror(r.error));
    case protocol::send_status::send_failed:
    case protocol::send_status::marker: {
      command_result lost = lost_connection();
      lost.kept = kept;
      return lost;
    }
  }
  return std::nullopt;
}

// Sends the digest of the whole file, read ahead of the send; a result when the upload
// ends here (the file could not be read or changed while it was sent, or the connection
// was lost).
std::optional<command_result> send_digest(client_context& context, base::file_digest& digest,
                                          const std::string& name) {
  const base::result<base::sha256_digest, base::digest_error> d = digest.finish();
  if (!d) {
    const int error = d.failure().cause.code;
    if (d.failure().kind == base::digest_failure::read_failed) {
      say_read_failure(*context.events, error, name);
      return abandoned(std::string("read: ") + std::strerror(error));
    }
    context.events->step(
        "\nError - %s changed while it was sent - the upload failed, the server keeps its "
        "copy...\n",
        name.c_str());
    return abandoned("the file changed while it was sent");
  }
  if (!context.session.conn.send_all(reinterpret_cast<const char*>(d->data()), d->size()))
    return lost_connection();
  return std::nullopt;
}

// The server's answer once it has stored the upload of bytes, or not.
command_result take_answer(client_context& context, const std::string& name,
                           std::uint64_t bytes) {
  // A refusal at the end: the request was taken, the prompt goes on.
  const request_result answer = read_answer(context);
  if (answer.outcome != request_outcome::accepted) {
    if (answer.refusal && answer.refusal->code == protocol::reason_code::digest_mismatch) {
      context.verification_failed = true;
      context.events->step(
          "\nError - what the server received of %s is not the file (the SHA-256 digests "
          "differ) - not stored, the server keeps its copy...\n",
          name.c_str());
    }
    return result_of(answer, false);
  }
  context.events->step("Sent File - %s\n", name.c_str());
  return moved(bytes);
}

// An upload in an extended session: the request with the file's size, the server's start
// (0: the whole file; with resume, what the server kept of a cut upload), the content, the
// digest of the whole file when verified (read ahead of the send in a helper thread), and
// the server's answer once it has stored the file or not: "Sent File" only then. A local
// file that shrinks or fails to read midway fails the upload (transfer_failed: the
// connection is closed before the content is whole). A continued upload is verified: only
// the digest of the whole file tells the server that what it kept is of this file.
command_result upload_sized(client_context& context, const std::string& local,
                            const std::string& name, bool resume) {
  struct stat status {};
  const local_result fd = open_regular_file(*context.events, local, status);
  if (!fd) return failed(exit_status::local_file, fd.failure());
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const protocol::write_params params{size, context.settings.verify || resume, resume};
  const std::string request = context.session.dialect->write_request(
      std::span<char>(context.session.message), name, params);
  const request_result sent = send_request(context, request, "Error received from server\n...");
  if (sent.outcome != request_outcome::accepted) return result_of(sent);
  command_result bad_start;
  const std::optional<std::uint64_t> start = take_start(context, resume, size, bad_start);
  if (!start) return bad_start;
  say_start(*context.events, name, *start, resume);
  std::optional<base::file_digest> digest;
  if (params.verify) {
    digest.emplace(fd->get(), size);
    digest->allow(*start + base::digest_lead);
  }
  if (*start > 0 && ::lseek(fd->get(), static_cast<off_t>(*start), SEEK_SET) < 0) {
    say_read_failure(*context.events, errno, name);
    return abandoned(std::string("lseek: ") + std::strerror(errno));
  }
  // A cut from here on may leave the server a part to continue.
  const std::string kept = cut_notice::upload_text(local, name);
  std::optional<cut_notice> cut;
  if (context.events->tells_cuts()) cut.emplace(kept);
  transfer_progress progress(size - *start, context.events->shows_progress());
  // The server stores the upload once its length has come: a file that falls short is not
  // padded to look whole; the send stops there and the connection closes.
  const protocol::send_result r =
      send_sized_content(context.session.conn, fd->get(), size - *start, [&](std::uint64_t bytes) {
        progress.update(bytes);
        if (digest) digest->allow(*start + bytes + base::digest_lead);
      });
  progress.finish();
  if (std::optional<command_result> failure = sent_failure(*context.events, r, name, kept))
    return *failure;
  if (digest) {
    if (std::optional<command_result> failure = send_digest(context, *digest, name))
      return *failure;
  }
  return take_answer(context, name, size - *start);
}

// An upload in a plain session: the request, the content, the end marker; the server
// answers nothing.
command_result upload_plain(client_context& context, const std::string& local,
                            const std::string& name) {
  struct stat status {};
  const base::result<local_file, std::string> file =
      open_local_file(*context.events, local, status);
  if (!file) return failed(exit_status::local_file, file.failure());
  const std::size_t size =
      protocol::build_write_request(std::span<char>(context.session.message), name);
  const request_result sent = send_request(context, size, "Error received from server\n...");
  if (sent.outcome != request_outcome::accepted) return result_of(sent);
  // From here until the next reply, an end of the session means the server dropped it.
  context.session.unconfirmed_upload = name;
  transfer_progress progress(static_cast<std::uint64_t>(status.st_size),
                             context.events->shows_progress());
  const protocol::send_result r =
      send_marked_content(context.session.conn, file->fd.get(), file->checked,
                          [&](std::uint64_t bytes) { progress.update(bytes); });
  progress.finish();
  // A marker past the checked start or a failed read: the end marker would make the server
  // store the part sent as the whole file, so none is sent.
  if (r.status == protocol::send_status::marker) {
    context.events->step(
        "\nError - File holds the end marker <EOF> past its first %llu MiB - the upload of %s "
        "failed, the server keeps its copy...\n",
        static_cast<unsigned long long>(protocol::marker_check_window >> 20), name.c_str());
    return abandoned("the file holds the end marker <EOF>");
  }
  if (r.status == protocol::send_status::read_failed) {
    say_read_failure(*context.events, r.error, name);
    return abandoned(std::string("read: ") + std::strerror(r.error));
  }
  if (r.status == protocol::send_status::send_failed ||
      !context.session.conn.send_all(protocol::end_marker))
    return lost_connection();
  context.events->step("Sent File - %s\n", name.c_str());
  return moved(r.bytes);
}

}  // namespace

command_result upload(client_context& context, const std::string& local, const std::string& name,
                      bool resume) {
  if (context.session.dialect->sized_content()) return upload_sized(context, local, name, resume);
  if (resume && !context.session.dialect->resumes())
    context.events->notice(
        "A plain session continues nothing - the upload of %s starts from byte 0", name.c_str());
  return upload_plain(context, local, name);
}

step_result upload_file(client_context& context, const std::string& name) {
  if (name == "q") return {prompt_step::menu};
  if (!name_fits_request(context, name)) return {prompt_step::next_name};
  return step_of(upload(context, name, name, context.settings.resume));
}

std::optional<session_ending> send_file(client_context& context) {
  return run_file_prompt(context, upload_file);
}

}  // namespace fsrv::client
