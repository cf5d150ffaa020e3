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

#include "client/file_prompt.h"
#include "client/output.h"
#include "client/progress.h"
#include "client/request.h"
#include "protocol/extended.h"
#include "protocol/sized_stream.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "base/unique_fd.h"

namespace fsrv::client {

namespace {

// A local file ready to be sent: no end marker begins before checked.
struct local_file {
  base::unique_fd fd;
  std::uint64_t checked = 0;
};

// Opens the local file for sending, or says why it cannot go: it does not exist, is not
// a regular file (only that can be sent whole), or cannot be read.
base::unique_fd open_regular_file(const std::string& name, struct stat& status) {
  if (::stat(name.c_str(), &status) != 0) {
    say("\nError - File doesn't exist...\n");
    return {};
  }
  if (!S_ISREG(status.st_mode)) {
    say("\nError - %s is not a regular file, not sent...\n", name.c_str());
    return {};
  }
  base::unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    say("\nError - File can't be read - open: %s...\n", std::strerror(errno));
    return {};
  }
  // The size that is announced is the opened file's.
  if (::fstat(fd.get(), &status) != 0) {
    say("\nError - File can't be read - fstat: %s...\n", std::strerror(errno));
    return {};
  }
  return fd;
}

// For the plain protocol, the file also may not hold the end marker in its first
// protocol::marker_check_window bytes, or it would arrive cut short (the rest is checked
// as it is sent).
std::optional<local_file> open_local_file(const std::string& name, struct stat& status) {
  base::unique_fd fd = open_regular_file(name, status);
  if (!fd) return std::nullopt;
  const std::optional<protocol::start_check> start =
      protocol::check_file_start(fd.get(), protocol::marker_check_window);
  if (!start) {
    say("\nError - File can't be read - read: %s...\n", std::strerror(errno));
    return std::nullopt;
  }
  if (start->marker) {
    say("\nError - File holds the end marker <EOF> and would arrive cut short, not sent...\n");
    return std::nullopt;
  }
  return local_file{std::move(fd), start->checked};
}

void say_read_failure(int error, const std::string& name) {
  say("\nError - read: %s - the upload of %s failed, the server keeps its copy...\n",
      std::strerror(error), name.c_str());
}

// Sends the size bytes of the file. The server stores an upload as soon as its announced
// length has come, so the content may come whole only when every byte of it came from
// the file: the last byte waits until all before it have gone. When the file shrank or
// a read failed before then (zeros went in place of the rest), it never goes, and the
// connection the caller closes leaves the server a part, which it discards.
protocol::send_result send_sized_content(client_context& context, int fd, std::uint64_t size,
                                         const protocol::send_progress& progress) {
  if (size == 0) return {};
  const protocol::send_result r = context.send_sized_upload(context.conn, fd, size - 1, progress);
  if (r.status != protocol::send_status::ok) return r;
  char last = 0;
  const ssize_t n = ::pread(fd, &last, 1, static_cast<off_t>(size - 1));
  if (n < 0) return {protocol::send_status::read_failed, r.bytes, errno};
  if (n == 0) return {protocol::send_status::shrank, r.bytes};
  if (!context.conn.send_all(&last, 1)) return {protocol::send_status::send_failed, r.bytes, errno};
  if (progress) progress(size);
  return {protocol::send_status::ok, size};
}

// An upload in an extended session: the request with the file's size, the server's start
// (0: the whole file), the content, and the server's answer once it has stored the file
// or not: "Sent File" only then. A local file that shrinks or fails to read midway fails
// the upload (transfer_failed: the connection is closed before the content is whole).
step_result upload_sized(client_context& context, const std::string& name) {
  struct stat status {};
  const base::unique_fd fd = open_regular_file(name, status);
  if (!fd) return {prompt_step::next_name};
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::string request(context.message,
                      protocol::build_write_request(std::span<char>(context.message), name));
  request.append(protocol::build_write_params({size}).data(), protocol::write_params_size);
  const request_result sent = send_request(context, request, "Error received from server\n...");
  if (sent.outcome != request_outcome::accepted) return step_after(sent);
  const std::optional<std::string> start = receive_bytes(context, 8);
  if (!start) return {prompt_step::lost};
  if (const std::uint64_t offset = protocol::get_u64(std::span<const char, 8>(start->data(), 8));
      offset != 0)
    return step_after(malformed(context, "an upload that starts at byte " + std::to_string(offset) +
                                             ", not at 0 as asked"));
  transfer_progress progress(size);
  const protocol::send_result r = send_sized_content(
      context, fd.get(), size, [&](std::uint64_t bytes) { progress.update(bytes); });
  progress.finish();
  switch (r.status) {
    case protocol::send_status::ok: break;
    case protocol::send_status::shrank:
      say("\nError - %s shrank while it was sent - the upload failed, the server keeps its "
          "copy...\n", name.c_str());
      return {prompt_step::transfer_failed};
    case protocol::send_status::read_failed:
      say_read_failure(r.error, name);
      return {prompt_step::transfer_failed};
    case protocol::send_status::send_failed:
    case protocol::send_status::marker:
      return {prompt_step::lost};
  }
  const request_result answer = read_answer(context);
  if (answer.outcome != request_outcome::accepted) {
    const step_result after = step_after(answer);
    // A refusal at the end: the request was taken, the prompt goes on.
    return after.step == prompt_step::menu ? step_result{prompt_step::next_name, answer.refusal}
                                           : after;
  }
  say("Sent File - %s\n", name.c_str());
  return {prompt_step::next_name};
}

// An upload in a plain session: the request, the content, the end marker; the server
// answers nothing.
step_result upload_plain(client_context& context, const std::string& name) {
  struct stat status {};
  const std::optional<local_file> file = open_local_file(name, status);
  if (!file) return {prompt_step::next_name};
  const std::size_t size = protocol::build_write_request(std::span<char>(context.message), name);
  const request_result sent = send_request(context, size, "Error received from server\n...");
  if (sent.outcome != request_outcome::accepted) return step_after(sent);
  // From here until the next reply, an end of the session means the server dropped it.
  context.unconfirmed_upload = name;
  transfer_progress progress(static_cast<std::uint64_t>(status.st_size));
  const protocol::send_result r =
      context.send_upload_content(context.conn, file->fd.get(), file->checked,
                          [&](std::uint64_t bytes) { progress.update(bytes); });
  progress.finish();
  // A marker past the checked start or a failed read: the end marker would make the server
  // store the part sent as the whole file, so none is sent.
  if (r.status == protocol::send_status::marker) {
    say("\nError - File holds the end marker <EOF> past its first %llu MiB - the upload of %s "
        "failed, the server keeps its copy...\n",
        static_cast<unsigned long long>(protocol::marker_check_window >> 20), name.c_str());
    return {prompt_step::transfer_failed};
  }
  if (r.status == protocol::send_status::read_failed) {
    say_read_failure(r.error, name);
    return {prompt_step::transfer_failed};
  }
  if (r.status == protocol::send_status::send_failed || !context.conn.send_all(protocol::end_marker))
    return {prompt_step::lost};
  say("Sent File - %s\n", name.c_str());
  return {prompt_step::next_name};
}

}  // namespace

step_result upload_file(client_context& context, const std::string& name) {
  if (name == "q") return {prompt_step::menu};
  if (!name_fits_request(name)) return {prompt_step::next_name};
  return context.extended ? upload_sized(context, name) : upload_plain(context, name);
}

std::optional<session_end> send_file(client_context& context) {
  return run_file_prompt(context, upload_file);
}

}  // namespace fsrv::client
