#include "client/request.h"

#include "client/output.h"

request_outcome send_request(client_context& context, std::size_t size,
                             const char* refusal_message) {
  if (!context.conn.send_all(context.message, size)) return request_outcome::lost;
  char reply[7];
  switch (context.conn.read_reply(reply)) {
    case reply_kind::lost:
      return request_outcome::lost;
    case reply_kind::err:
      say("%s", refusal_message);
      return request_outcome::refused;
    case reply_kind::suc:
    case reply_kind::other:
      break;
  }
  return request_outcome::accepted;
}
