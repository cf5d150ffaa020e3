#include "protocol/client_dialect.h"

#include <memory>
#include <string>

#include "protocol/requests.h"
#include "protocol/stream.h"

namespace fsrv::protocol {

namespace {

// The plain protocol: an answer is "<ERR>" or anything else, content a stream the end
// marker ends, a listing the same; nothing is verified nor continued.
class plain_client_dialect final : public client_dialect {
 public:
  std::string_view name() const override { return "plain"; }
  bool verifies() const override { return false; }
  bool resumes() const override { return false; }
  bool lists_details() const override { return false; }
  bool sized_content() const override { return false; }

  bool carries(std::string_view) const override { return true; }
  std::string read_request(std::span<char> message, std::string_view file,
                           const read_params&) const override {
    return {message.data(), build_read_request(message, file)};
  }
  std::string write_request(std::span<char> message, std::string_view file,
                            const write_params&) const override {
    return {message.data(), build_write_request(message, file)};
  }

  std::string list_request(std::span<char> message, const list_params&) const override {
    return {message.data(), build_list_request(message)};
  }

  // Any reply but "<ERR>" lets the request go on.
  client_answer answer(connection&, const reply& r) const override {
    switch (r.kind) {
      case reply_kind::lost:
        return answer_kind::lost;
      case reply_kind::err:
        return answer_kind::refused;
      case reply_kind::suc:
      case reply_kind::other:
        break;
    }
    return answer_kind::accepted;
  }

  // The names as they arrive; only the end marker ends the listing.
  client_answer receive_listing(connection& conn, const list_params&,
                                const listing_sink& sink) const override {
    const stream_result r = receive_stream(
        conn,
        [&sink](const char* data, std::size_t n) {
          sink.names(data, n);
          return true;
        },
        stream_pace::each_receive);
    return r.complete() ? answer_kind::accepted : answer_kind::lost;
  }
};

}  // namespace

std::unique_ptr<client_dialect> make_plain_client_dialect() {
  return std::make_unique<plain_client_dialect>();
}

}  // namespace fsrv::protocol
