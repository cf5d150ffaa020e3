#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "protocol/connection.h"
#include "protocol/extended.h"
#include "protocol/request_reader.h"

// The server's side of a dialect (protocol/dialects.h): how the session frames its
// requests, reads the parameters that come with them, and tells the client what became
// of them. The server's handlers have one path each and ask the dialect for what differs.
namespace fsrv::protocol {

// What a dialect can do beyond the plain exchange.
struct dialect_abilities {
  bool reasons = false;     // a refusal says why
  bool verify = false;      // a SHA-256 digest of the whole file checks a transfer
  bool resume = false;      // a download starts at an offset, an upload continues a part
  bool keep_parts = false;  // a cut upload is kept for its user to resume
};

// The longest parameter block a dialect may have follow a request.
inline constexpr std::size_t max_parameters_size = 256;

class server_dialect {
 public:
  server_dialect() = default;
  server_dialect(const server_dialect&) = delete;
  server_dialect& operator=(const server_dialect&) = delete;
  virtual ~server_dialect() = default;

  virtual dialect_abilities abilities() const = 0;
  virtual framing request_framing() const = 0;
  // The size of the parameter block that follows a request of letter in the same send: 0
  // for none, at most max_parameters_size.
  virtual std::size_t parameters_size(char letter) const = 0;
  // The parameters of an 'r' or 'w' request from the block that came with it (empty when
  // the dialect has none, and then the defaults: the whole file, unverified); nullopt
  // when the block is malformed.
  virtual std::optional<read_params> read_parameters(std::string_view block) const = 0;
  virtual std::optional<write_params> write_parameters(std::string_view block) const = 0;
  // What answers the accepted 'u' that chose the dialect.
  virtual std::string_view login_answer() const = 0;
  // Sends a refusal as the client hears one.
  virtual void send_refusal(connection& conn, const refusal& told) const = 0;
};

std::unique_ptr<server_dialect> make_plain_server_dialect();
std::unique_ptr<server_dialect> make_extended_server_dialect();

}  // namespace fsrv::protocol
