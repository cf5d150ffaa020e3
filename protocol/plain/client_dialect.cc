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
  bool answers_uploads() const override { return false; }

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

  // No end marker in the first marker_check_window bytes, or the file would arrive cut
  // short; the rest is checked as it is sent.
  std::optional<start_check> check_content(int fd) const override {
    return check_file_start(fd, marker_check_window);
  }

  // The content, written as it comes, up to the end marker; the server answers nothing
  // at its end.
  download_outcome receive_file(connection& conn, const read_params&,
                               download_sink& sink) const override {
    download_outcome result;
    if (!sink.begin(std::nullopt)) {
      result.given_up = true;
      return result;
    }
    const stream_result r = receive_stream(
        conn, [&sink](const char* data, std::size_t n) { return sink.take(data, n); },
        stream_pace::gather, sink_refusal::stop);
    if (r.end == stream_end::refused) {
      result.given_up = true;
      return result;
    }
    if (!r.complete()) return result;
    sink.whole(stream_end_trace(r.end));
    result.answer = answer_kind::accepted;
    return result;
  }

  // The file, then the end marker; the server answers nothing.
  upload_outcome send_upload(connection& conn, const write_params&,
                            upload_source& source) const override {
    upload_outcome result;
    if (!source.start_at(0)) {
      result.given_up = true;
      return result;
    }
    result.sent = source.send_marked(conn, [&source](std::uint64_t bytes) { source.sent(bytes); });
    // A marker past the checked start or a failed read: the end marker would make the
    // server store the part sent as the whole file, so none goes.
    if (result.sent.status != send_status::ok || !conn.send_all(end_marker)) return result;
    result.answer = answer_kind::accepted;
    return result;
  }
};

}  // namespace

std::unique_ptr<client_dialect> make_plain_client_dialect() {
  return std::make_unique<plain_client_dialect>();
}

}  // namespace fsrv::protocol
