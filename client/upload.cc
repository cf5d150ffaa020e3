#include "client/upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "client/file_prompt.h"
#include "client/output.h"
#include "client/progress.h"
#include "client/request.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace fsrv::client {

namespace {

// A local file ready to be sent: no end marker begins before checked.
struct local_file {
  base::unique_fd fd;
  std::uint64_t checked = 0;
};

// Opens the local file for sending, or says why it cannot go: it does not exist, is not
// a regular file (only that can be checked and sent whole), cannot be read, or holds the
// end marker in its first protocol::marker_check_window bytes and would arrive cut short
// (the rest is checked as it is sent).
base::result<local_file, std::string> open_local_file(const std::string& name, struct stat& status) {
  if (::stat(name.c_str(), &status) != 0) {
    const int error = errno;
    say("\nError - File doesn't exist...\n");
    return std::string("stat: ") + std::strerror(error);
  }
  if (!S_ISREG(status.st_mode)) {
    say("\nError - %s is not a regular file, not sent...\n", name.c_str());
    return std::string("not a regular file");
  }
  base::unique_fd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const std::string why = std::string("open: ") + std::strerror(errno);
    say("\nError - File can't be read - %s...\n", why.c_str());
    return why;
  }
  const std::optional<protocol::start_check> start =
      protocol::check_file_start(fd.get(), protocol::marker_check_window);
  if (!start) {
    const std::string why = std::string("read: ") + std::strerror(errno);
    say("\nError - File can't be read - %s...\n", why.c_str());
    return why;
  }
  if (start->marker) {
    say("\nError - File holds the end marker <EOF> and would arrive cut short, not sent...\n");
    return std::string("the file holds the end marker <EOF> and would arrive cut short");
  }
  return local_file{std::move(fd), start->checked};
}

prompt_step upload_one(client_context& context, const std::string& name) {
  if (name == "q") return prompt_step::menu;
  if (!name_fits_request(name)) return prompt_step::next_name;
  return step_of(upload(context, name, name));
}

}  // namespace

command_result upload(client_context& context, const std::string& local, const std::string& name) {
  struct stat status {};
  base::result<local_file, std::string> file = open_local_file(local, status);
  if (!file) return failed(exit_status::local_file, file.failure());
  const std::size_t size = protocol::build_write_request(std::span<char>(context.message), name);
  const request_outcome sent = send_request(context, size, "Error received from server\n...");
  if (sent != request_outcome::accepted) return result_of(sent);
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
    return failed(exit_status::local_file,
                  "the file holds the end marker <EOF>, the upload is abandoned",
                  session_end::transfer_failed);
  }
  if (r.status == protocol::send_status::read_failed) {
    say("\nError - read: %s - the upload of %s failed, the server keeps its copy...\n",
        std::strerror(r.error), name.c_str());
    return failed(exit_status::local_file,
                  std::string("read: ") + std::strerror(r.error) + ", the upload is abandoned",
                  session_end::transfer_failed);
  }
  if (r.status == protocol::send_status::send_failed || !context.conn.send_all(protocol::end_marker))
    return lost_connection();
  say("Sent File - %s\n", name.c_str());
  return {exit_status::done, std::nullopt, {}, r.bytes};
}

std::optional<session_end> send_file(client_context& context) {
  return run_file_prompt(context, upload_one);
}

}  // namespace fsrv::client
