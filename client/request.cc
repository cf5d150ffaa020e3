#include "client/request.h"

#include "client/output.h"

namespace fsrv::client {

request_outcome send_request(client_context& context, std::size_t size,
                             const char* refusal_message) {
  if (!context.conn.send_all(context.message, size)) return request_outcome::lost;
  const protocol::reply_kind kind = context.conn.read_reply().kind;
  // Any reply: the server has read past the last upload's stream and stored it.
  if (kind != protocol::reply_kind::lost) context.unconfirmed_upload.clear();
  switch (kind) {
    case protocol::reply_kind::lost:
      return request_outcome::lost;
    case protocol::reply_kind::err:
      say("%s", refusal_message);
      return request_outcome::refused;
    case protocol::reply_kind::suc:
    case protocol::reply_kind::other:
      break;
  }
  return request_outcome::accepted;
}

command_result result_of(request_outcome outcome) {
  if (outcome == request_outcome::lost) return lost_connection();
  return failed(exit_status::refused, "refused by the server");
}

}  // namespace fsrv::client
