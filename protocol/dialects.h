#pragma once

#include <memory>
#include <span>
#include <string_view>

// The ways a session may speak once logged in, by the token that offers each one.
//
// A client offers one in the filler of its 'u' request (the token right after the name's
// NUL); a server that takes the offer answers that 'u' with the same token in place of
// "<SUC>", and both ends speak the row's dialect for the rest of the session. The plain
// protocol offers nothing: it is what a session speaks when no offer is taken, and what a
// server that does not know the offer answers, since it never reads the filler.
namespace fsrv::protocol {

class server_dialect;  // protocol/server_dialect.h
class client_dialect;  // protocol/client_dialect.h

struct dialect_row {
  std::string_view name;   // as the trace names it: "extended"
  std::string_view offer;  // token_size bytes ("<XT1>" and its NUL); empty for plain
  // Each session gets its own object: a dialect may keep what the session agreed.
  std::unique_ptr<server_dialect> (*make_server)() = nullptr;
  std::unique_ptr<client_dialect> (*make_client)() = nullptr;
};

// Every row, the plain protocol first and the newest dialect last.
std::span<const dialect_row> dialects();

// The row of the plain protocol.
const dialect_row& plain_dialect();

// The token a 'u' request as received offers: the token_size bytes after the name's NUL,
// empty when there is no room for them or the request is no 'u'.
std::string_view offered_token(std::string_view user_request);

// The row that offers token; nullptr when none does (plain has no token to offer).
const dialect_row* dialect_offering(std::string_view token);

// Adds a row at the end, as the newest dialect: for tests, which speak a dialect of their
// own end to end through the real server and client. Called before any session starts;
// a row whose token another row offers already is not added (false).
bool add_dialect(const dialect_row& row);

}  // namespace fsrv::protocol
