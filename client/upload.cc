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
#include "protocol/client_dialect.h"
#include "protocol/reasons.h"
#include "protocol/stream.h"
#include "protocol/transfers.h"

namespace fsrv::client {

namespace {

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

// Says where an upload that asked to resume, or that the server continues, starts.
void say_start(transfer_events& events, const std::string& name, std::uint64_t start,
               bool resume) {
  if (start > 0)
    events.notice("Continuing the upload of %s from byte %llu", name.c_str(),
                  static_cast<unsigned long long>(start));
  // Asked to resume, the server gives 0 when it kept nothing (no cut, or a tree that
  // keeps no user xattrs): a resume that never happened is said aloud.
  else if (resume)
    events.notice(
        "Nothing of %s is kept on the server to continue - the upload starts from its "
        "first byte",
        name.c_str());
}

// What a send that did not go whole leads to: the upload abandoned (the file holds the
// end marker past its checked start, a local read failed, the file shrank), or the
// connection lost with what the server may keep (kept); nullopt when it went whole.
std::optional<command_result> sent_failure(transfer_events& events, const protocol::send_result& r,
                                           const std::string& name, const std::string& kept) {
  switch (r.status) {
    case protocol::send_status::ok: break;
    case protocol::send_status::marker:
      events.step(
          "\nError - File holds the end marker <EOF> past its first %llu MiB - the upload of %s "
          "failed, the server keeps its copy...\n",
          static_cast<unsigned long long>(protocol::marker_check_window >> 20), name.c_str());
      return abandoned("the file holds the end marker <EOF>");
    case protocol::send_status::shrank:
      events.step(
          "\nError - %s shrank while it was sent - the upload failed, the server keeps its "
          "copy...\n",
          name.c_str());
      return abandoned("the file shrank while it was sent");
    case protocol::send_status::read_failed:
      say_read_failure(events, r.error, name);
      return abandoned(std::string("read: ") + std::strerror(r.error));
    case protocol::send_status::send_failed: {
      command_result lost = lost_connection();
      lost.kept = kept;
      return lost;
    }
  }
  return std::nullopt;
}

// The local side of an upload: the file, from where the server takes it, with a progress
// line, the digest of the whole file when verified (read ahead of the send in a helper
// thread), and, in a session that can continue uploads, what a cut leaves the server.
class local_source final : public protocol::upload_source {
 public:
  local_source(client_context& context, const std::string& local, const std::string& name,
               int fd, std::uint64_t checked, const protocol::write_params& declared)
      : context_(context), local_(local), name_(name), fd_(fd), checked_(checked),
        declared_(declared) {}

  bool start_at(std::uint64_t start) override {
    start_ = start;
    say_start(*context_.events, name_, start, declared_.resume);
    if (declared_.verify) {
      digest_.emplace(fd_, declared_.size);
      digest_->allow(start + base::digest_lead);
    }
    if (start > 0 && ::lseek(fd_, static_cast<off_t>(start), SEEK_SET) < 0) {
      const int error = errno;
      say_read_failure(*context_.events, error, name_);
      given_up_ = abandoned(std::string("lseek: ") + std::strerror(error));
      return false;
    }
    // A cut from here on may leave the server a part to continue.
    if (context_.session.dialect->resumes()) {
      kept_ = cut_notice::upload_text(local_, name_);
      if (context_.events->tells_cuts()) cut_.emplace(kept_);
    }
    progress_.emplace(declared_.size - start, context_.events->shows_progress());
    return true;
  }

  protocol::send_result send_marked(protocol::connection& conn,
                                    const protocol::send_progress& progress) override {
    return send_marked_content(conn, fd_, checked_, progress);
  }

  protocol::send_result send_sized(protocol::connection& conn, std::uint64_t length,
                                   const protocol::send_progress& progress) override {
    return send_sized_content(conn, fd_, length, progress);
  }

  void sent(std::uint64_t bytes) override {
    progress_->update(bytes);
    if (digest_) digest_->allow(start_ + bytes + base::digest_lead);
  }

  // The file could not be read, or changed while it was sent: the upload ends here.
  std::optional<std::string> digest() override {
    progress_->finish();
    const base::result<base::sha256_digest, base::digest_error> d = digest_->finish();
    if (d) return std::string(reinterpret_cast<const char*>(d->data()), d->size());
    const int error = d.failure().cause.code;
    if (d.failure().kind == base::digest_failure::read_failed) {
      say_read_failure(*context_.events, error, name_);
      given_up_ = abandoned(std::string("read: ") + std::strerror(error));
      return std::nullopt;
    }
    context_.events->step(
        "\nError - %s changed while it was sent - the upload failed, the server keeps its "
        "copy...\n",
        name_.c_str());
    given_up_ = abandoned("the file changed while it was sent");
    return std::nullopt;
  }

  // What the upload came to, as the dialect ended it: "Sent File" only once the server
  // has stored the file, where it says so.
  command_result result(const protocol::upload_outcome& r) {
    if (progress_) progress_->finish();
    cut_.reset();
    if (r.given_up) return given_up_;
    if (std::optional<command_result> failure = sent_failure(*context_.events, r.sent, name_, kept_))
      return *failure;
    // A refusal at the end: the request was taken, the prompt goes on.
    const request_result answer = end_answer(context_, r.answer);
    if (answer.outcome != request_outcome::accepted) {
      if (answer.refusal && answer.refusal->code == protocol::reason_code::digest_mismatch) {
        context_.verification_failed = true;
        context_.events->step(
            "\nError - what the server received of %s is not the file (the SHA-256 digests "
            "differ) - not stored, the server keeps its copy...\n",
            name_.c_str());
      }
      return result_of(answer, false);
    }
    context_.events->step("Sent File - %s\n", name_.c_str());
    return moved(r.sent.bytes);
  }

 private:
  client_context& context_;
  const std::string& local_;
  const std::string& name_;
  int fd_;
  std::uint64_t checked_;
  const protocol::write_params& declared_;
  std::uint64_t start_ = 0;
  std::string kept_;
  command_result given_up_;
  std::optional<base::file_digest> digest_;
  std::optional<cut_notice> cut_;
  std::optional<transfer_progress> progress_;
};

}  // namespace

// The request with the parameters the dialect has (the file's size; a digest after the
// content when verified; with resume, the server asked to continue a cut upload of the
// name that it kept, verified, since only the digest of the whole file tells it that what
// it kept is of this file), then the content as the dialect sends it. A local file that
// shrinks or fails to read midway fails the upload (transfer_failed: the connection is
// closed before the content is whole).
command_result upload(client_context& context, const std::string& local, const std::string& name,
                      bool resume) {
  const protocol::client_dialect& dialect = *context.session.dialect;
  if (resume && !dialect.resumes())
    context.events->notice(
        "A plain session continues nothing - the upload of %s starts from byte 0", name.c_str());
  struct stat status {};
  const local_result fd = open_regular_file(*context.events, local, status);
  if (!fd) return failed(exit_status::local_file, fd.failure());
  const std::optional<protocol::start_check> start = dialect.check_content(fd->get());
  if (!start) return failed(exit_status::local_file, unreadable(*context.events, "read", errno));
  if (start->marker) {
    context.events->step(
        "\nError - File holds the end marker <EOF> and would arrive cut short, not sent...\n");
    return failed(exit_status::local_file,
                  "the file holds the end marker <EOF> and would arrive cut short");
  }
  const bool resuming = resume && dialect.resumes();
  const protocol::write_params declared{static_cast<std::uint64_t>(status.st_size),
                                        dialect.verifies() && (context.settings.verify || resuming),
                                        resuming};
  const std::string request =
      dialect.write_request(std::span<char>(context.session.message), name, declared);
  const request_result sent = send_request(context, request, "Error received from server\n...");
  if (sent.outcome != request_outcome::accepted) return result_of(sent);
  // From here until the next reply, an end of the session means the server dropped it.
  if (!dialect.answers_uploads()) context.session.unconfirmed_upload = name;
  local_source source(context, local, name, fd->get(), start->checked, declared);
  return source.result(dialect.send_upload(context.session.conn, declared, source));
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
