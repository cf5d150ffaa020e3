#include "protocol/client_dialect.h"
#include "protocol/extended.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  bool answers_uploads() const override { return true; }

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

  // Content crosses as it is, whatever it holds.
  std::optional<start_check> check_content(int) const override { return start_check{}; }
  download_outcome receive_file(connection& conn, const read_params& asked,
                                download_sink& sink) const override {
    return receive_sized_file(*this, conn, asked, sink);
  }
  upload_outcome send_upload(connection& conn, const write_params& declared,
                             upload_source& source) const override {
    return send_sized_upload(*this, conn, declared, source);
  }
};

// The file header, checked against what was asked: its parsed value, or the answer that
// ends the download here (ended).
parsed<file_header> take_header(connection& conn, const read_params& asked,
                                client_answer& ended) {
  const std::optional<std::string> bytes = receive_exact_bytes(conn, file_header_size);
  if (!bytes) return {};
  parsed<file_header> p = parse_file_header(*bytes);
  if (p.status != parse_status::ok) {
    const std::uint64_t size = get_u64(std::span<const char, 8>(bytes->data(), 8));
    const std::uint64_t offset = get_u64(std::span<const char, 8>(bytes->data() + 16, 8));
    ended = malformed("a file header whose offset " + std::to_string(offset) +
                      " is past its size " + std::to_string(size));
  } else if (p.value.offset != asked.offset) {
    ended = malformed("a download that starts at byte " + std::to_string(p.value.offset) +
                      ", not at " + std::to_string(asked.offset) + " as asked");
  } else if (asked.expect_size && (p.value.size != *asked.expect_size ||
                                   p.value.mtime_ns != asked.expect_mtime_ns)) {
    ended = malformed("a download of another file than the one asked for");
  } else {
    return p;
  }
  p.status = parse_status::malformed;
  return p;
}

// The content into the sink's file, piece by piece, then dropped from where a write
// failed (unless the sink gives up), or into its memory where it wants it so: false when
// the download ends here (given_up says whether the sink ended it, else the connection
// was lost).
bool receive_content(connection& conn, std::uint64_t length, download_sink& sink,
                     bool& given_up) {
  if (sink.in_memory()) {
    const sized_result r = receive_exact(
        conn, length, [&sink](const char* data, std::size_t n) { return sink.take(data, n); },
        stream_pace::gather, sink_refusal::stop);
    given_up = r.end == sized_end::refused;
    return r.complete();
  }
  std::uint64_t received = 0;
  while (sink.fd() >= 0 && received < length) {
    const sized_result r = receive_exact_to_file(conn, std::min(sink.piece(), length - received),
                                                 sink.fd(), sink_refusal::stop);
    received += r.received;
    sink.written(received);
    if (r.end == sized_end::refused) {
      if (!sink.write_failed(r.write_error)) {
        given_up = true;
        return false;
      }
      break;
    }
    if (!r.complete()) return false;
  }
  return received == length ||
         receive_exact(conn, length - received, [](const char*, std::size_t) { return true; })
             .complete();
}

}  // namespace

std::unique_ptr<client_dialect> make_extended_client_dialect() {
  return std::make_unique<extended_client_dialect>();
}

// The header, the content, then the trailer: "<SUC>" and, verified, the sender's digest,
// or a refusal (the content was cut or changed on the way).
download_outcome receive_sized_file(const client_dialect& dialect, connection& conn,
                                    const read_params& asked, download_sink& sink) {
  download_outcome result;
  const parsed<file_header> header = take_header(conn, asked, result.answer);
  if (header.status != parse_status::ok) return result;
  if (!sink.begin(header.value)) {
    result.given_up = true;
    return result;
  }
  if (!receive_content(conn, header.value.size - header.value.offset, sink, result.given_up))
    return result;
  sink.whole("");
  result.answer = dialect.answer(conn, conn.read_reply());
  if (result.answer.kind != answer_kind::accepted || !asked.verify) return result;
  result.digest = receive_exact_bytes(conn, digest_size);
  if (!result.digest) result.answer = answer_kind::lost;
  return result;
}

// The server's start (0: the whole file; with resume, what it kept of a cut upload), the
// content, the digest of the whole file when verified, and the server's answer once it
// has stored the file or not. The server stores the upload once its length has come: a
// file that falls short is not padded to look whole; the send stops there, and the
// connection is to close.
upload_outcome send_sized_upload(const client_dialect& dialect, connection& conn,
                                 const write_params& declared, upload_source& source) {
  upload_outcome result;
  const std::optional<std::string> start_bytes = receive_exact_bytes(conn, 8);
  if (!start_bytes) return result;
  const std::uint64_t start = get_u64(std::span<const char, 8>(start_bytes->data(), 8));
  if (start != 0 && !(declared.resume && start <= declared.size)) {
    result.answer =
        malformed("an upload that starts at byte " + std::to_string(start) + ", not at 0 as asked");
    return result;
  }
  if (!source.start_at(start)) {
    result.given_up = true;
    return result;
  }
  result.sent = source.send_sized(conn, declared.size - start,
                                  [&source](std::uint64_t bytes) { source.sent(bytes); });
  if (result.sent.status != send_status::ok) return result;
  if (declared.verify) {
    const std::optional<std::string> digest = source.digest();
    if (!digest) {
      result.given_up = true;
      return result;
    }
    if (!conn.send_all(*digest)) return result;
  }
  result.answer = dialect.answer(conn, conn.read_reply());
  return result;
}

}  // namespace fsrv::protocol
