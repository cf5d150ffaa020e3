#include "client/request.h"

#include <utility>

#include "client/listing_display.h"
#include "protocol/sized_stream.h"

namespace fsrv::client {

namespace {

request_result plain_answer(client_context& context, const char* refusal_message) {
  const protocol::reply_kind kind = context.conn.read_reply().kind;
  // Any reply: the server has read past the last upload's stream and stored it.
  if (kind != protocol::reply_kind::lost) context.unconfirmed_upload.clear();
  switch (kind) {
    case protocol::reply_kind::lost:
      return {request_outcome::lost};
    case protocol::reply_kind::err:
      context.events->step("%s", refusal_message);
      return {request_outcome::refused};
    case protocol::reply_kind::suc:
    case protocol::reply_kind::other:
      break;
  }
  return {request_outcome::accepted};
}

void say_refused(transfer_events& events, const request_result& r) {
  if (r.outcome == request_outcome::refused) events.step("%s\n", refused_line(*r.refusal).c_str());
}

}  // namespace

request_result send_request(client_context& context, std::string_view request,
                            const char* refusal_message) {
  if (!context.conn.send_all(request)) return {request_outcome::lost};
  if (!context.extended) return plain_answer(context, refusal_message);
  return read_answer(context);
}

request_result send_request(client_context& context, std::size_t size,
                            const char* refusal_message) {
  return send_request(context, std::string_view(context.message, size), refusal_message);
}

request_result extended_answer(client_context& context, const protocol::reply& r) {
  switch (r.kind) {
    case protocol::reply_kind::lost:
      return {request_outcome::lost};
    case protocol::reply_kind::suc:
      return {request_outcome::accepted};
    case protocol::reply_kind::other:
      return malformed("an answer that is neither <SUC> nor <ERR>: " +
                                    printable_text(std::string_view(r.raw, protocol::token_size)));
    case protocol::reply_kind::err:
      break;
  }
  // The reason code and the text's length, then the text.
  const std::optional<std::string> head = receive_bytes(context, 2);
  if (!head) return {request_outcome::lost};
  protocol::parsed<protocol::refusal> p = protocol::parse_refusal_body(*head);
  if (p.status == protocol::parse_status::malformed)
    return malformed("a refusal with the reason code " +
                                  std::to_string(static_cast<unsigned char>((*head)[0])) +
                                  ", which names no reason");
  const std::optional<std::string> text =
      receive_bytes(context, static_cast<unsigned char>((*head)[1]));
  if (!text) return {request_outcome::lost};
  p = protocol::parse_refusal_body(*head + *text);
  if (p.status != protocol::parse_status::ok) return malformed("a refusal cut short");
  return {request_outcome::refused, std::move(p.value)};
}

request_result read_answer(client_context& context) {
  request_result r = extended_answer(context, context.conn.read_reply());
  say_refused(*context.events, r);
  return r;
}

std::string refused_line(const protocol::refusal& refusal) {
  const std::string_view text =
      refusal.text.empty() ? protocol::reason_phrase(refusal.code) : std::string_view(refusal.text);
  return "Refused: " + printable_text(text);
}

std::optional<std::string> receive_bytes(client_context& context, std::size_t n) {
  return protocol::receive_exact_bytes(context.conn, n);
}

request_result malformed(std::string what) {
  request_result r(request_outcome::malformed);
  r.malformed = std::move(what);
  return r;
}

command_result result_of(const request_result& r, bool at_request) {
  switch (r.outcome) {
    case request_outcome::lost:
      return lost_connection();
    case request_outcome::malformed:
      return failed(exit_status::transfer, "the server's answer is malformed: " + r.malformed,
                    session_ending(session_end::malformed_answer, r.malformed));
    case request_outcome::accepted:
      return {};
    case request_outcome::refused:
      break;
  }
  command_result refused = r.refusal ? failed(status_of(r.refusal->code), refused_line(*r.refusal))
                                     : failed(exit_status::refused, "refused by the server");
  refused.refusal = r.refusal;
  refused.request_refused = at_request;
  return refused;
}

}  // namespace fsrv::client
