/*
 * Sends a request over the session's connection, lets the session's dialect read the answer, and
 * turns the outcome into a command's result. send_request covers the whole exchange, while
 * end_answer takes over an answer the dialect has already read; both convert it in taken and
 * report a refusal through say_refused. result_of then maps the request_result to what the command
 * returns.
 */
#include "client/request.h"

#include <utility>

#include "client/listing_display.h"
#include "protocol/sized_stream.h"

namespace fsrv::client {

namespace {

// The server's text goes in as an argument to %s, not as the format, so a percent sign in it
// prints as it is. refusal_message gets no newline added.
void say_refused(transfer_events& events, const request_result& r,
                 const char* refusal_message = nullptr) {
  if (r.outcome != request_outcome::refused) return;
  // A dialect without reasons has the caller's words for it.
  if (!r.refusal)
    events.step("%s", refusal_message);
  else
    events.step("%s\n", refused_line(*r.refusal).c_str());
}

request_result taken(protocol::client_answer a) {
  // Only refused is moved out of a here; a.malformed is still whole for the step below.
  request_result result(a.kind, std::move(a.refused));
  // The server's own bytes in it, as a terminal may show them.
  if (a.kind == request_outcome::malformed) result.malformed = printable_text(a.malformed);
  return result;
}

}  // namespace

request_result send_request(client_context& context, std::string_view request,
                            const char* refusal_message) {
  // A failed send leaves unconfirmed_upload as it was, since no reply has shown that the upload
  // arrived.
  if (!context.session.conn.send_all(request)) return {request_outcome::lost};
  const protocol::reply r = context.session.conn.read_reply();
  // Any reply: the server has read past the last upload's stream and stored it.
  if (r.kind != protocol::reply_kind::lost) context.session.unconfirmed_upload.clear();
  request_result answer = answer_of(context, r);
  say_refused(*context.events, answer, refusal_message);
  return answer;
}

request_result send_request(client_context& context, std::size_t size,
                            const char* refusal_message) {
  return send_request(context, std::string_view(context.session.message, size), refusal_message);
}

request_result answer_of(client_context& context, const protocol::reply& r) {
  return taken(context.session.dialect->answer(context.session.conn, r));
}

request_result end_answer(client_context& context, protocol::client_answer a) {
  request_result r = taken(std::move(a));
  say_refused(*context.events, r);
  return r;
}

std::string refused_line(const protocol::refusal& refusal) {
  const std::string_view text =
      refusal.text.empty() ? protocol::reason_phrase(refusal.code) : std::string_view(refusal.text);
  return "Refused: " + printable_text(text);
}

std::optional<std::string> receive_bytes(client_context& context, std::size_t n) {
  return protocol::receive_exact_bytes(context.session.conn, n);
}

// The text is kept as given, unlike in taken, so bytes from the server need printable_text before
// they come here.
request_result malformed(std::string what) {
  request_result r(request_outcome::malformed);
  r.malformed = std::move(what);
  return r;
}

// Only a refusal leaves the switch; the other outcomes return inside it, so at_request has no
// effect on them.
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
