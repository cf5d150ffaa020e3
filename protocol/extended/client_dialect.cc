#include "protocol/client_dialect.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/requests.h"
#include "protocol/sized_stream.h"

namespace fsrv::protocol {

namespace {

client_answer malformed(std::string what) {
  client_answer a(answer_kind::malformed);
  a.malformed = std::move(what);
  return a;
}

// The extended protocol: "<SUC>", or "<ERR>" and the reason; content with its size said
// first and an answer at its end, verified and continued on request; a listing in frames
// and then an answer.
class extended_client_dialect final : public client_dialect {
 public:
  std::string_view name() const override { return "extended"; }
  bool verifies() const override { return true; }
  bool resumes() const override { return true; }
  bool lists_details() const override { return true; }
  bool sized_content() const override { return true; }

  bool carries(std::string_view file) const override { return crosses_in_extended_request(file); }
  // The parameters go in the same send as the request.
  std::string read_request(std::span<char> message, std::string_view file,
                           const read_params& params) const override {
    std::string request(message.data(), build_read_request(message, file));
    request.append(build_read_params(params).data(), read_params_size);
    return request;
  }
  std::string write_request(std::span<char> message, std::string_view file,
                            const write_params& params) const override {
    std::string request(message.data(), build_write_request(message, file));
    request.append(build_write_params(params).data(), write_params_size);
    return request;
  }

  std::string list_request(std::span<char> message, const list_params& params) const override {
    std::string request(message.data(), build_list_request(message));
    request.append(build_list_params(params).data(), list_params_size);
    return request;
  }

  client_answer answer(connection& conn, const reply& r) const override {
    switch (r.kind) {
      case reply_kind::lost:
        return answer_kind::lost;
      case reply_kind::suc:
        return answer_kind::accepted;
      case reply_kind::other:
        return malformed("an answer that is neither <SUC> nor <ERR>: " +
                         std::string(r.raw, token_size));
      case reply_kind::err:
        break;
    }
    // The reason code and the text's length, then the text.
    const std::optional<std::string> head = receive_exact_bytes(conn, 2);
    if (!head) return answer_kind::lost;
    parsed<refusal> p = parse_refusal_body(*head);
    if (p.status == parse_status::malformed)
      return malformed("a refusal with the reason code " +
                       std::to_string(static_cast<unsigned char>((*head)[0])) +
                       ", which names no reason");
    const std::optional<std::string> text =
        receive_exact_bytes(conn, static_cast<unsigned char>((*head)[1]));
    if (!text) return answer_kind::lost;
    p = parse_refusal_body(*head + *text);
    if (p.status != parse_status::ok) return malformed("a refusal cut short");
    client_answer refused(answer_kind::refused);
    refused.refused = std::move(p.value);
    return refused;
  }

  // Each frame's entries go to the sink as the frame completes: no more than a frame is
  // ever held. The trailer after the end frame says whether the listing is whole.
  client_answer receive_listing(connection& conn, const list_params& params,
                                const listing_sink& sink) const override {
    // Each frame takes at least its header from the connection: the loop ends with it.
    for (;;) {
      const std::optional<std::string> header = receive_exact_bytes(conn, listing_frame_header);
      if (!header) return answer_kind::lost;
      const std::uint32_t length =
          get_frame_length(std::span<const char, listing_frame_header>(header->data(), listing_frame_header));
      if (length == 0) break;
      if (length > max_listing_frame)
        return malformed("a listing frame of " + std::to_string(length) + " bytes, more than the " +
                         std::to_string(max_listing_frame) + " a frame may have");
      const std::optional<std::string> body = receive_exact_bytes(conn, length);
      if (!body) return answer_kind::lost;
      const parsed<std::vector<listing_entry>> entries = parse_listing(*body, params.details);
      if (entries.status != parse_status::ok)
        return malformed("a listing frame whose entries do not fill its " + std::to_string(length) +
                         " bytes");
      sink.entries(entries.value);
    }
    return answer(conn, conn.read_reply());
  }
};

}  // namespace

std::unique_ptr<client_dialect> make_extended_client_dialect() {
  return std::make_unique<extended_client_dialect>();
}

}  // namespace fsrv::protocol
