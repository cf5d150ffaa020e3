/*
 * Drives a Boost.Beast request parser with raw bytes from the caller and exposes the result as
 * standard-library types. Feeding completes the head first, after which the accessors read it out
 * of the parser's fields. Body content then goes straight into memory the caller names with
 * body_into, and body_got tells how much landed there. One reader serves one request, since
 * nothing here resets the parser.
 */
#include "server/http/request_reader.h"

#include <boost/beast/http.hpp>

#include <cstring>
#include <memory>

namespace fsrv::server::http {

namespace beast_http = boost::beast::http;

namespace {

// The parser's fields live in memory of this allocator, which wipes what it gives back:
// an Authorization field holds a password.
template <typename T>
struct wiping_allocator {
  using value_type = T;
  wiping_allocator() = default;
  // A container rebinds its allocator to its own element types, which needs this conversion; there
  // is no state to carry over.
  template <typename U>
  explicit wiping_allocator(const wiping_allocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    // Wiped while the memory is still owned; explicit_bzero is used because a plain memset before
    // a release may be optimised away.
    explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  // With no state, memory taken through one copy can be given back through another.
  friend bool operator==(const wiping_allocator&, const wiping_allocator&) { return true; }
};

}  // namespace

struct request_reader::parser {
  beast_http::request_parser<beast_http::buffer_body, wiping_allocator<char>> beast;
};

request_reader::request_reader() : parser_(std::make_unique<parser>()) {
  parser_->beast.header_limit(static_cast<std::uint32_t>(head_limit));
  // The upload path checks sizes against the server's own limit and the free space.
  parser_->beast.body_limit(boost::none);
  // Until body_into names a buffer there is no room, so body bytes stop the parser with
  // need_buffer and are not taken.
  parser_->beast.get().body().data = nullptr;
  parser_->beast.get().body().size = 0;
}

// Defined here, where parser is a complete type, as unique_ptr needs that to delete it.
request_reader::~request_reader() = default;

request_reader::fed request_reader::feed(const char* data, std::size_t size) {
  boost::beast::error_code ec;
  fed result;
  result.used = parser_->beast.put(boost::asio::buffer(data, size), ec);
  // need_more: the head is not whole yet; need_buffer: the body buffer is full. Neither is
  // a fault of the request.
  if (!ec || ec == beast_http::error::need_more || ec == beast_http::error::need_buffer)
    return result;
  result.error = ec == beast_http::error::header_limit ? read_error::head_too_large
                                                        : read_error::malformed;
  result.detail = ec.message();
  return result;
}

bool request_reader::head_done() const { return parser_->beast.is_header_done(); }
bool request_reader::done() const { return parser_->beast.is_done(); }

std::string_view request_reader::method() const {
  const auto text = parser_->beast.get().method_string();
  return {text.data(), text.size()};
}

// The view points into the parser's own memory, so a caller that needs the text after this reader
// is gone must copy it.
std::string_view request_reader::target() const {
  const auto text = parser_->beast.get().target();
  return {text.data(), text.size()};
}

unsigned request_reader::version() const { return parser_->beast.get().version(); }

std::optional<std::string_view> request_reader::field(std::string_view name) const {
  const auto& fields = parser_->beast.get();
  const auto found = fields.find(boost::beast::string_view(name.data(), name.size()));
  if (found == fields.end()) return std::nullopt;
  const auto value = found->value();
  return std::string_view(value.data(), value.size());
}

std::size_t request_reader::field_count(std::string_view name) const {
  return parser_->beast.get().count(boost::beast::string_view(name.data(), name.size()));
}

bool request_reader::keep_alive() const { return parser_->beast.keep_alive(); }
bool request_reader::chunked() const { return parser_->beast.chunked(); }

std::optional<std::uint64_t> request_reader::content_length() const {
  const auto length = parser_->beast.content_length();
  if (!length) return std::nullopt;
  return *length;
}

void request_reader::body_into(char* out, std::size_t size) {
  parser_->beast.get().body().data = out;
  parser_->beast.get().body().size = size;
  parser_->beast.get().body().more = true;
  body_room_ = size;
}

// Beast lowers size as it writes, so what is missing from the room is what came: room 4096 with
// 1000 left gives 3096.
std::size_t request_reader::body_got() const {
  return body_room_ - parser_->beast.get().body().size;
}

}  // namespace fsrv::server::http
