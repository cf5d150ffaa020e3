#pragma once

// A client of the extended protocol for the tests, on a connection of the protocol
// library (plain or TLS): it logs in with the offer, sends each request with its
// parameter block, and parses every answer with protocol/extended. Each request is also
// there in its steps (the answer and header, the content, the trailer), for tests that
// act between them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/connection.h"
#include "protocol/extended.h"

namespace fsrv::test {

// A status answer: "<SUC>" (or, for 'u', the acceptance), a refusal, or neither: the
// connection ended, or bytes came that are neither (lost, with what came in raw).
struct ext_status {
  bool ok = false;
  bool lost = false;
  protocol::refusal refusal{};  // when neither ok nor lost
  std::string raw;              // the six bytes of the token as they came
  bool refused(protocol::reason_code code) const { return !ok && !lost && refusal.code == code; }
};

// How a download went: the answer, the header after "<SUC>", the content (kept, or only
// counted), the trailer, and after a "<SUC>" trailer of a verified download the digest.
struct ext_download {
  ext_status answer;
  protocol::file_header header{};
  std::string content;
  std::uint64_t content_bytes = 0;
  ext_status trailer;
  std::string digest;
};

// How an upload went: the answer, the start offset after "<SUC>", and the answer once the
// content went.
struct ext_upload {
  ext_status answer;
  std::uint64_t start = 0;
  ext_status stored;
};

// How a listing went: the answer, the entries of every frame (type '?' without details),
// how many frames came, and the trailer after the end frame.
struct ext_listing {
  ext_status answer;
  std::vector<protocol::listing_entry> entries;
  std::size_t frames = 0;
  ext_status trailer;
  bool malformed = false;
};

// One listing frame: its length, then body.
std::string listing_frame(std::string_view body);
// A listing as it travels after "<SUC>": the entries (with details, or names alone), as
// many to a frame as fit, the end frame, then trailer.
std::string framed_listing(const std::vector<protocol::listing_entry>& entries, bool details = true,
                           std::string_view trailer = protocol::token_suc);

// The SHA-256 digest of bytes, its 32 bytes as they travel.
std::string sha256_text(std::string_view bytes);

class extended_peer {
 public:
  explicit extended_peer(protocol::connection conn,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
      : conn_(std::move(conn)), timeout_(timeout) {}

  protocol::connection& conn() { return conn_; }
  bool send(std::string_view bytes) { return conn_.send_all(bytes); }

  // Exactly n bytes, or fewer when the connection ends or the time runs out.
  std::string take(std::size_t n);
  // Receives and drops (or, keep, appends to kept) n bytes; false when fewer came (the
  // connection ended, or no byte came within the time limit).
  bool take_content(std::uint64_t n, std::string* kept);
  // Whether the server closed the connection (a receive returns 0 or fails) in time.
  bool closed();

  // A token and, after "<ERR>" once the session is extended, the refusal's body (a plain
  // "<ERR>" has none: refusal stays empty). accept is what counts as ok ("<SUC>", or
  // token_ext after 'u').
  ext_status read_status(std::string_view accept = protocol::token_suc);

  // 'u' with the offer (without it when offer is false) and its answer: ok for token_ext,
  // and the session is extended from then on.
  ext_status user(std::string_view name, bool offer = true);
  // 'p' and its answer.
  ext_status password(std::string_view password);
  // Both: true when 'u' is accepted with token_ext and 'p' with "<SUC>".
  bool log_in(std::string_view name, std::string_view password);

  // 'r' NAME with its parameters, the answer and, after "<SUC>", the header.
  ext_status request_download(std::string_view name, const protocol::read_params& params,
                              protocol::file_header& header);
  // The whole download; the content kept only when keep.
  ext_download download(std::string_view name, const protocol::read_params& params = {},
                        bool keep = true);

  // 'w' NAME with its parameters, the answer and, after "<SUC>", the start offset.
  ext_status request_upload(std::string_view name, const protocol::write_params& params,
                            std::uint64_t& start);
  // The whole upload of content, declared as its size (params.size is set here), from the
  // start the server gives; verified, followed by digest (by default the SHA-256 of
  // content).
  ext_upload upload(std::string_view name, std::string_view content,
                    protocol::write_params params = {},
                    std::optional<std::string> digest = std::nullopt);

  // 'l' with its parameters (by default, each entry's details).
  ext_listing list(const protocol::list_params& params = {.details = true});
  bool quit();

 private:
  // Sends the request build makes of name with its block, and reads the answer and, after
  // "<SUC>", the then bytes that follow it into after (lost when fewer come).
  ext_status exchange(std::size_t (*build)(std::span<char>, std::string_view),
                      std::string_view name, std::span<const char> block, std::size_t then,
                      std::string& after);

  protocol::connection conn_;
  std::chrono::milliseconds timeout_;
  bool extended_ = false;
};

}  // namespace fsrv::test
