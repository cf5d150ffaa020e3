#include "support/reordered_dialect.h"

#include <memory>
#include <optional>
#include <string>

#include "protocol/server_dialect.h"

namespace fsrv::test {

namespace {

// The extended server but for the offer it answers and its refusals' layout.
class reordered_server final : public protocol::server_dialect {
 public:
  protocol::dialect_abilities abilities() const override { return inner_->abilities(); }
  protocol::framing request_framing() const override { return inner_->request_framing(); }
  std::size_t parameters_size(char letter) const override { return inner_->parameters_size(letter); }
  std::optional<protocol::read_params> read_parameters(std::string_view block) const override {
    return inner_->read_parameters(block);
  }
  std::optional<protocol::upload_declaration> write_parameters(std::string_view block) const override {
    return inner_->write_parameters(block);
  }
  std::string_view login_answer() const override { return reordered_token; }
  void send_refusal(protocol::connection& conn, const protocol::refusal& told) const override {
    // "<ERR>", length, code, text: the extended refusal's two header bytes swapped.
    std::string extended = protocol::build_refusal(told);
    std::swap(extended[protocol::token_size], extended[protocol::token_size + 1]);
    conn.send_all(extended);
  }
  protocol::listing_result send_listing(protocol::connection& conn,
                                        protocol::listing_source& dir) const override {
    return inner_->send_listing(conn, dir);
  }
  protocol::file_send_result send_file(protocol::connection& conn, protocol::file_source& file,
                                       const protocol::read_params& params) const override {
    return inner_->send_file(conn, file, params);
  }
  protocol::upload_result receive_upload(protocol::connection& conn, int fd, std::uint64_t start,
                                         const protocol::upload_declaration& declared) const override {
    return inner_->receive_upload(conn, fd, start, declared);
  }
  void acknowledge_upload(protocol::connection& conn) const override { inner_->acknowledge_upload(conn); }

 private:
  std::unique_ptr<protocol::server_dialect> inner_ = protocol::make_extended_server_dialect();
};

std::unique_ptr<protocol::server_dialect> make_reordered_server() {
  return std::make_unique<reordered_server>();
}

const protocol::dialect_row* add_row() {
  protocol::add_dialect({"reordered", reordered_token, make_reordered_server, nullptr});
  return protocol::dialect_offering(reordered_token);
}

// Added as the program starts, before any session.
const protocol::dialect_row* const row = add_row();

}  // namespace

const protocol::dialect_row& reordered_row() { return *row; }

}  // namespace fsrv::test
