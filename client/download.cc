#include "client/download.h"

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "base/io.h"
#include "client/download_target.h"
#include "client/file_prompt.h"
#include "client/output.h"
#include "client/progress.h"
#include "client/request.h"
#include "protocol/stream.h"

namespace fsrv::client {

namespace {

// A failed write for want of room: the disk or the quota is full, or the file may not
// grow so large. The rest of the stream would not fit either.
bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Receives the stream into the target and puts it in place. A download that grows past
// the size limit or runs out of room is abandoned at once (the session ends,
// transfer_failed): the temporary file goes, the old file stays, and the rest of the
// stream is not read, as an endless one never ends; the connection cannot be followed
// any more and is closed. Any other failed write gives the download up the same way but
// reads the rest of the stream and drops it, so that the next request is in step. The
// session ends as connection_lost when the connection ended mid-stream.
command_result receive_into(client_context& context, const std::string& name, download_target& target) {
  transfer_progress progress(std::nullopt);
  std::uint64_t received = 0;
  bool storing = true;
  bool abandoned = false;
  command_result given_up;
  // Says why the download is not stored, once the progress line is gone.
  auto give_up = [&](const char* what, const std::string& why, bool abandon, exit_status status) {
    target.discard();
    storing = false;
    abandoned = abandon;
    progress.finish();
    say("....error %s - %s - %s - %s....\n", what, name.c_str(), why.c_str(),
        abandon ? "not stored, the download is abandoned" : "not stored, the rest is dropped");
    given_up = failed(status, why + ", not stored",
                      abandon ? std::optional(session_end::transfer_failed) : std::nullopt);
  };
  const protocol::stream_result r = protocol::receive_stream(
      context.conn,
      [&](const char* data, std::size_t n) {
        if (context.max_filesize && n > *context.max_filesize - received) {
          give_up("receiving file",
                  "larger than the --max-filesize of " + std::to_string(*context.max_filesize) +
                      " bytes",
                  true, exit_status::transfer);
          return false;
        }
        received += n;
        progress.update(received);
        if (!storing || base::write_all(target.fd(), data, n)) return true;
        const int error = errno;
        give_up("writing file", std::string("write: ") + std::strerror(error), out_of_room(error),
                exit_status::local_file);
        return !abandoned;
      },
      protocol::stream_pace::gather, protocol::sink_refusal::stop);
  progress.finish();
  if (abandoned) return given_up;
  if (!r.complete()) return lost_connection();
  say("%s", protocol::stream_end_trace(r.end));
  if (!storing) return given_up;
  if (!target.commit()) {
    const int error = errno;
    say("....error saving file - %s - rename: %s....\n", name.c_str(), std::strerror(error));
    return failed(exit_status::local_file, std::string("rename: ") + std::strerror(error));
  }
  say("Received File - %s\n", name.c_str());
  return {exit_status::done, std::nullopt, {}, received};
}

prompt_step download_one(client_context& context, const std::string& name) {
  say("\nFileName - %s\n", name.c_str());
  if (!name_fits_request(name)) return prompt_step::next_name;
  protocol::build_read_request(std::span<char>(context.message), name);
  say("\nBuffer - %s\n", context.message);
  if (name == "q") return prompt_step::menu;
  return step_of(download(context, name, name));
}

}  // namespace

command_result download(client_context& context, const std::string& name, const std::string& local) {
  // Everything that would make the file fail to arrive is found before a byte moves.
  base::result<download_target> target = download_target::open(local);
  if (!target) {
    const base::error& failure = target.failure();
    say("....error opening file - %s....\n", local.c_str());
    say("\nError - %s: %s - the file is not requested...\n", failure.call, std::strerror(failure.code));
    return failed(exit_status::local_file, error_text(failure));
  }
  const std::size_t size = protocol::build_read_request(std::span<char>(context.message), name);
  const request_outcome sent = send_request(context, size, "Error received from server\n...");
  if (sent != request_outcome::accepted) return result_of(sent);
  return receive_into(context, local, *target);
}

std::optional<session_end> receive_file(client_context& context) {
  return run_file_prompt(context, download_one);
}

}  // namespace fsrv::client
