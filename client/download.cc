#include "client/download.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "client/download_target.h"
#include "client/file_prompt.h"
#include "client/output.h"
#include "client/progress.h"
#include "client/request.h"
#include "base/io.h"
#include "protocol/stream.h"

namespace fsrv::client {

namespace {

// Receives the stream into the target, or drops it when there is none, and reports.
// lost when the connection ended mid-stream; the target is then discarded.
prompt_step receive_into(client_context& context, const std::string& name,
                         std::optional<download_target> target) {
  int write_error = 0;
  transfer_progress progress(std::nullopt);
  std::uint64_t received = 0;
  const protocol::stream_result r = protocol::receive_stream(context.conn, [&](const char* data, std::size_t n) {
    received += n;
    progress.update(received);
    if (!target || base::write_all(target->fd(), data, n)) return true;
    write_error = errno;
    return false;
  });
  progress.finish();
  if (!r.complete()) return prompt_step::lost;
  say("%s", protocol::stream_end_trace(r.end));
  if (target && !r.sink_ok)
    say("....error writing file - %s - write: %s....\n", name.c_str(), std::strerror(write_error));
  else if (target && !target->commit())
    say("....error saving file - %s - rename: %s....\n", name.c_str(), std::strerror(errno));
  say("Received File - %s\n", name.c_str());
  return prompt_step::next_name;
}

prompt_step download_one(client_context& context, const std::string& name) {
  say("\nFileName - %s\n", name.c_str());
  if (!name_fits_request(name)) return prompt_step::next_name;
  const std::size_t size = protocol::build_read_request(std::span<char>(context.message), name);
  say("\nBuffer - %s\n", context.message);
  if (name == "q") return prompt_step::menu;
  const request_outcome sent = send_request(context, size, "Error received from server\n...");
  if (sent != request_outcome::accepted) return step_after(sent);
  std::optional<download_target> target = download_target::open(name);
  if (!target) say("....error opening file - %s....\n", name.c_str());
  return receive_into(context, name, std::move(target));
}

}  // namespace

std::optional<session_end> receive_file(client_context& context) {
  return run_file_prompt(context, download_one);
}

}  // namespace fsrv::client
