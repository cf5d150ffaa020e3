#include "protocol/server_dialect.h"

#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

// The extended protocol (protocol/extended.h): 'r' and 'w' carry a parameter block,
// every refusal its reason, every stream its length up front.
class extended_server final : public server_dialect {
 public:
  dialect_abilities abilities() const override { return {true, true, true, true}; }
  framing request_framing() const override { return framing::extended; }
  std::size_t parameters_size(char letter) const override {
    if (letter == 'r') return read_params_size;
    if (letter == 'w') return write_params_size;
    return 0;
  }
  std::optional<read_params> read_parameters(std::string_view block) const override {
    return taken(parse_read_params(block));
  }
  std::optional<write_params> write_parameters(std::string_view block) const override {
    return taken(parse_write_params(block));
  }
  std::string_view login_answer() const override { return token_ext; }
  void send_refusal(connection& conn, const refusal& told) const override {
    conn.send_all(build_refusal(told));
  }

 private:
  template <typename Params>
  static std::optional<Params> taken(const parsed<Params>& p) {
    if (p.status != parse_status::ok) return std::nullopt;
    return p.value;
  }
};

}  // namespace

std::unique_ptr<server_dialect> make_extended_server_dialect() {
  return std::make_unique<extended_server>();
}

}  // namespace fsrv::protocol
