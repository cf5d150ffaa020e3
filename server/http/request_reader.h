#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// One HTTP/1.1 request as Boost.Beast's parser reads it from bytes the session hands it:
// the head first, then the body's content (chunks decoded) into a buffer the caller names.
// Beast stays behind this seam, so that only one file of the server compiles it.
namespace fsrv::server::http {

// The longest request head taken; a longer one is answered 431.
inline constexpr std::size_t head_limit = 16 * 1024;

enum class read_error {
  none,
  head_too_large,  // past head_limit
  malformed,       // anything else the parser refuses, the smuggling forms among them
};

class request_reader {
 public:
  request_reader();
  ~request_reader();
  request_reader(const request_reader&) = delete;
  request_reader& operator=(const request_reader&) = delete;

  struct fed {
    std::size_t used = 0;  // bytes of the input taken
    read_error error = read_error::none;
    std::string detail;  // the parser's words for an error, for the trace
  };
  // Takes what it can of data: the head once it is whole (until then nothing, the caller
  // keeps the bytes and hands them again with more), then body content into the buffer
  // body_into named, as far as it has room.
  fed feed(const char* data, std::size_t size);

  bool head_done() const;
  bool done() const;  // the whole request, body and all

  // The head, once head_done().
  std::string_view method() const;
  std::string_view target() const;
  unsigned version() const;  // 10 or 11
  // The first field of name (case does not matter), nullopt when there is none.
  std::optional<std::string_view> field(std::string_view name) const;
  // How many fields of name there are.
  std::size_t field_count(std::string_view name) const;
  bool keep_alive() const;
  bool chunked() const;
  // The declared length of the body (nullopt: chunked, or none).
  std::optional<std::uint64_t> content_length() const;

  // Where the next body bytes go; body_got() tells how many came there since.
  void body_into(char* out, std::size_t size);
  std::size_t body_got() const;

 private:
  struct parser;
  std::unique_ptr<parser> parser_;
  std::size_t body_room_ = 0;
};

}  // namespace fsrv::server::http
