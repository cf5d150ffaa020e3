/*
 * Builds the text of an answer: head_text turns a response into a status line and header fields,
 * refusal makes short plain-text answers, and the date functions convert between epoch seconds and
 * HTTP dates. Nothing is sent and no state is kept here; the caller puts the body after the head.
 */
#include "server/http/response.h"

#include <ctime>

namespace fsrv::server::http {

namespace {

// frame-ancestors, base-uri and form-action do not fall back to default-src, so each has to be
// spelled out.
constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

}  // namespace

std::string_view status_text(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return "Unknown";
  }
}

std::string utc_text(std::int64_t seconds, const char* format) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[64];
  // strftime returns 0 when the result does not fit in text, which makes the answer an empty
  // string.
  const std::size_t n = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, n);
}

std::string http_date(std::int64_t seconds) { return utc_text(seconds, "%a, %d %b %Y %H:%M:%S GMT"); }

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  std::tm parts{};
  const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  // Text left over after GMT refuses the whole date.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the parts as UTC, where mktime would apply the local zone: "Thu, 01 Jan 1970
  // 00:01:00 GMT" gives 60.
  return static_cast<std::int64_t>(::timegm(&parts));
}

std::string head_text(const response& r) {
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(status_text(r.status)) + "\r\n";
  head += "Date: " + http_date(std::time(nullptr)) + "\r\n";
  // Neither status carries a body. Otherwise a set length wins over the body's size: length 5000
  // with an empty body announces the 5000 file bytes that follow.
  if (r.status != 304 && r.status != 204)
    head += "Content-Length: " + std::to_string(r.length.value_or(r.body.size())) + "\r\n";
  if (!r.content_type.empty()) head += "Content-Type: " + r.content_type + "\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  // A prefix test, because the type usually carries a charset after it.
  if (r.content_type.starts_with("text/html")) {
    head += "Content-Security-Policy: ";
    head += content_security_policy;
    head += "\r\nReferrer-Policy: no-referrer\r\n";
  }
  // Names and values go out as they stand, so they must hold no CR or LF.
  for (const auto& [name, value] : r.fields) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (r.close) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

response refusal(unsigned status, std::string words, bool close) {
  response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  // words is copied here before the move below empties it; only the body gets the newline.
  r.body = words + "\n";
  r.close = close;
  r.reason = std::move(words);
  return r;
}

}  // namespace fsrv::server::http
