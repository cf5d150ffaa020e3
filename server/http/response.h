#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the HTTP front end answers, and the head that carries it.
namespace fsrv::server::http {

struct response {
  unsigned status = 200;
  std::string content_type;  // empty: no content type (no body)
  std::string body;          // the whole body, unless a file follows the head
  std::vector<std::pair<std::string, std::string>> fields{};  // further fields
  // Content-Length when the body is not body (a file the session sends after the head).
  std::optional<std::uint64_t> length{};
  bool close = false;   // the connection ends once this is sent
  std::string reason{}; // a refusal's reason for the trace (words, no newline)
};

// "OK", "Not Found": the reason phrase of status.
std::string_view status_text(unsigned status);

// The head of r, CRLF-ended: the status line, Date, Content-Length, the content type and
// the safety fields an HTML answer carries, r's own fields, and "Connection: close" when
// the connection ends with it.
std::string head_text(const response& r);

// A refusal: status with words as a one-line text/plain body, the same words traced.
response refusal(unsigned status, std::string words, bool close = false);

// seconds since the epoch in UTC, as strftime writes format.
std::string utc_text(std::int64_t seconds, const char* format);

// seconds since the epoch as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date(std::int64_t seconds);
// An HTTP date (the IMF-fixdate form) as seconds since the epoch; nullopt for any other text.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace fsrv::server::http
