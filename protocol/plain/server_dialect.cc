#include "protocol/server_dialect.h"

#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

// The protocol as every peer speaks it: no parameters, a bare "<ERR>", streams that end
// at the end marker.
class plain_server final : public server_dialect {
 public:
  dialect_abilities abilities() const override { return {}; }
  framing request_framing() const override { return framing::plain; }
  std::size_t parameters_size(char) const override { return 0; }
  std::optional<read_params> read_parameters(std::string_view) const override { return read_params{}; }
  std::optional<write_params> write_parameters(std::string_view) const override {
    return write_params{};
  }
  std::string_view login_answer() const override { return token_suc; }
  void send_refusal(connection& conn, const refusal&) const override { conn.send_all(token_err); }
};

}  // namespace

std::unique_ptr<server_dialect> make_plain_server_dialect() { return std::make_unique<plain_server>(); }

}  // namespace fsrv::protocol
