#include "support/reordered_dialect.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "protocol/client_dialect.h"
#include "protocol/extended.h"
#include "protocol/server_dialect.h"
#include "protocol/sized_stream.h"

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
  std::optional<protocol::list_params> list_parameters(std::string_view block) const override {
    return inner_->list_parameters(block);
  }
  std::string_view login_answer() const override { return reordered_token; }
  std::string refusal_bytes(const protocol::refusal& told) const override {
    // "<ERR>", length, code, text: the extended refusal's two header bytes swapped.
    std::string extended = protocol::build_refusal(told);
    std::swap(extended[protocol::token_size], extended[protocol::token_size + 1]);
    return extended;
  }
  protocol::listing_result send_listing(protocol::connection& conn, protocol::listing_source& dir,
                                        const protocol::list_params& params) const override {
    return inner_->send_listing(conn, dir, params);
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

// The extended client but for its name and the layout of the refusals it reads.
class reordered_client final : public protocol::client_dialect {
 public:
  std::string_view name() const override { return "reordered"; }
  bool verifies() const override { return inner_->verifies(); }
  bool resumes() const override { return inner_->resumes(); }
  bool lists_details() const override { return inner_->lists_details(); }
  bool answers_uploads() const override { return inner_->answers_uploads(); }
  bool carries(std::string_view file) const override { return inner_->carries(file); }
  std::string read_request(std::span<char> message, std::string_view file,
                           const protocol::read_params& params) const override {
    return inner_->read_request(message, file, params);
  }
  std::string write_request(std::span<char> message, std::string_view file,
                            const protocol::write_params& params) const override {
    return inner_->write_request(message, file, params);
  }
  std::string list_request(std::span<char> message, const protocol::list_params& params) const override {
    return inner_->list_request(message, params);
  }
  protocol::client_answer answer(protocol::connection& conn,
                                 const protocol::reply& r) const override {
    if (r.kind != protocol::reply_kind::err) return inner_->answer(conn, r);
    // Length, code, text: swapped back into the extended refusal's body.
    std::optional<std::string> body = protocol::receive_exact_bytes(conn, 2);
    if (!body) return protocol::answer_kind::lost;
    std::swap((*body)[0], (*body)[1]);
    const std::optional<std::string> text =
        protocol::receive_exact_bytes(conn, static_cast<unsigned char>((*body)[1]));
    if (!text) return protocol::answer_kind::lost;
    protocol::parsed<protocol::refusal> p = protocol::parse_refusal_body(*body + *text);
    if (p.status != protocol::parse_status::ok) {
      protocol::client_answer broken(protocol::answer_kind::malformed);
      broken.malformed = "a refusal the reordered dialect does not have";
      return broken;
    }
    protocol::client_answer refused(protocol::answer_kind::refused);
    refused.refused = std::move(p.value);
    return refused;
  }
  protocol::client_answer receive_listing(protocol::connection& conn, const protocol::list_params& params,
                                          const protocol::listing_sink& sink) const override {
    return inner_->receive_listing(conn, params, sink);
  }
  std::optional<protocol::start_check> check_content(int fd) const override {
    return inner_->check_content(fd);
  }
  // The extended transfers, their answers read as this dialect reads them.
  protocol::download_outcome receive_file(protocol::connection& conn,
                                          const protocol::read_params& asked,
                                          protocol::download_sink& sink) const override {
    return protocol::receive_sized_file(*this, conn, asked, sink);
  }
  protocol::upload_outcome send_upload(protocol::connection& conn,
                                       const protocol::write_params& declared,
                                       protocol::upload_source& source) const override {
    return protocol::send_sized_upload(*this, conn, declared, source);
  }

 private:
  std::unique_ptr<protocol::client_dialect> inner_ = protocol::make_extended_client_dialect();
};

std::unique_ptr<protocol::client_dialect> make_reordered_client() {
  return std::make_unique<reordered_client>();
}

const protocol::dialect_row* add_row() {
  protocol::add_dialect({"reordered", reordered_token, make_reordered_server, make_reordered_client});
  return protocol::dialect_offering(reordered_token);
}

// Added as the program starts, before any session.
const protocol::dialect_row* const row = add_row();

}  // namespace

const protocol::dialect_row& reordered_row() { return *row; }

}  // namespace fsrv::test
