#pragma once

#include <cstddef>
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

// 'u' with offer (token_size bytes) in its filler: the same 50 bytes as
// build_user_request, and no offer when the name leaves no room for it (the request is
// still built).
std::size_t build_offering_user_request(std::span<char> buf, std::string_view name,
                                        std::string_view offer);

// The token a 'u' request as received offers: the token_size bytes after the name's NUL,
// empty when there is no room for them or the request is no 'u'.
std::string_view offered_token(std::string_view user_request);

// The row a client offers: the newest that offers a token and has a client object;
// nullptr when none does.
const dialect_row* newest_client_dialect();

// Whether name can go in an 'r' or 'w' request of every dialect the client speaks, so
// that a name is taken or refused before it is known which one the session speaks.
bool every_dialect_carries(std::string_view name);

// The row that offers token; nullptr when none does (plain has no token to offer).
const dialect_row* dialect_offering(std::string_view token);

// Adds a row at the end, as the newest dialect: for tests, which speak a dialect of their
// own end to end through the real server and client. Called before any session starts;
// a row whose token another row offers already is not added (false).
bool add_dialect(const dialect_row& row);

}  // namespace fsrv::protocol
