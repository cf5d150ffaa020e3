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
// first and an answer at its end, verified and continued on request; a listing as its
// length and then its entries.
class extended_client_dialect final : public client_dialect {
 public:
  std::string_view name() const override { return "extended"; }
  bool verifies() const override { return true; }
  bool resumes() const override { return true; }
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

  // Each batch of entries goes to the sink as it completes: no more than a receive's
  // worth and one entry cut short are ever held.
  client_answer receive_listing(connection& conn, const listing_sink& sink) const override {
    const std::optional<std::string> length_bytes = receive_exact_bytes(conn, 8);
    if (!length_bytes) return answer_kind::lost;
    const std::uint64_t length = get_u64(std::span<const char, 8>(length_bytes->data(), 8));
    if (length > max_listing_size)
      return malformed("a listing of " + std::to_string(length) + " bytes, more than the " +
                       std::to_string(max_listing_size) + " a listing may have");
    std::string held;  // the start of an entry still cut short
    std::vector<listing_entry> batch;
    bool broken = false;
    const sized_result r = receive_exact(
        conn, length,
        [&](const char* data, std::size_t n) {
          held.append(data, n);
          std::size_t at = 0;
          for (;;) {
            parsed<listing_entry> e = parse_listing_entry(std::string_view(held).substr(at));
            if (e.status == parse_status::incomplete) break;
            if (e.status == parse_status::malformed) {
              broken = true;
              return false;
            }
            at += e.used;
            batch.push_back(std::move(e.value));
          }
          held.erase(0, at);
          if (!batch.empty()) sink.entries(batch);
          batch.clear();
          return true;
        },
        stream_pace::gather, sink_refusal::stop);
    if (broken || (r.complete() && !held.empty()))
      return malformed("a listing whose entries do not fill its " + std::to_string(length) +
                       " bytes");
    if (!r.complete()) return answer_kind::lost;
    return answer_kind::accepted;
  }
};

}  // namespace

std::unique_ptr<client_dialect> make_extended_client_dialect() {
  return std::make_unique<extended_client_dialect>();
}

}  // namespace fsrv::protocol
