/*
 * Lets a test speak HTTP over a plain socket: requests go out as the raw text given, and answers
 * are parsed step by step from whatever each receive delivers. On a connection that carries
 * several answers, pass the same leftover string to successive read_answer calls; ask keeps none,
 * so it suits one answer at a time.
 */
#include "support/http_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>

namespace fsrv::test {

namespace beast_http = boost::beast::http;

std::optional<http_answer> read_answer(int fd, std::string& leftover, bool to_head,
                                       std::chrono::milliseconds timeout) {
  beast_http::response_parser<beast_http::string_body> parser;
  parser.body_limit(boost::none);
  // Must be set before parsing: an answer to HEAD may announce a Content-Length yet send no body,
  // and the parser would wait for it until the deadline.
  parser.skip(to_head);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buffer = std::move(leftover);
  leftover.clear();
  for (int rounds = 0; rounds < 1 << 20; ++rounds) {
    if (!buffer.empty()) {
      boost::beast::error_code ec;
      const std::size_t used = parser.put(boost::asio::buffer(buffer), ec);
      buffer.erase(0, used);
      // need_more only means the buffer ends mid-element; the unused bytes stay and the next
      // receive appends to them.
      if (ec && ec != beast_http::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
      // The parser stops after the header, so a body that came in the same chunk needs another put
      // before polling.
      if (used > 0 && !buffer.empty()) continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n == 0) {
      // An answer that ends with the connection.
      boost::beast::error_code ec;
      // A body with neither length nor chunking is completed by the close; one cut short of its
      // announced length is an error here.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
    if (n < 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  if (!parser.is_done()) return std::nullopt;
  leftover = std::move(buffer);
  http_answer answer;
  const auto& message = parser.get();
  answer.status = message.result_int();
  for (const auto& f : message) {
    std::string name(f.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    answer.fields.emplace(name, std::string(f.value()));
  }
  answer.body = message.body();
  answer.keep_alive = message.keep_alive();
  return answer;
}

std::optional<http_answer> ask(int fd, std::string_view request, bool to_head) {
  if (!send_bytes(fd, request)) return std::nullopt;
  std::string leftover;
  return read_answer(fd, leftover, to_head);
}

// The result ends its own header line, so it can be placed among others. For "user" and "pw" the
// 7-byte pair encodes to 12 characters.
std::string basic_field(std::string_view user, std::string_view password) {
  const std::string pair = std::string(user) + ":" + std::string(password);
  std::string encoded(boost::beast::detail::base64::encoded_size(pair.size()), '\0');
  encoded.resize(boost::beast::detail::base64::encode(encoded.data(), pair.data(), pair.size()));
  return "Authorization: Basic " + encoded + "\r\n";
}

}  // namespace fsrv::test
