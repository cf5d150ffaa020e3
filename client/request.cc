#include "client/request.h"

#include "client/output.h"

namespace fsrv::client {

request_outcome send_request(client_context& context, std::size_t size,
                             const char* refusal_message) {
  if (!context.conn.send_all(context.message, size)) return request_outcome::lost;
  switch (context.conn.read_reply().kind) {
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

}  // namespace fsrv::client
