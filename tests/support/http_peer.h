#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/harness.h"

// A test's side of HTTP: raw requests over a socket, answers read by Boost.Beast's parser.
namespace fsrv::test {

struct http_answer {
  unsigned status = 0;
  std::map<std::string, std::string> fields;  // names in lower case; the first of each
  std::string body;
  bool keep_alive = true;
  std::string field(const std::string& lower_name) const {
    const auto found = fields.find(lower_name);
    return found == fields.end() ? std::string() : found->second;
  }
};

// Reads one answer from fd (to a HEAD: no body); nullopt when none came whole within
// timeout. Bytes after it stay in leftover for the next answer.
std::optional<http_answer> read_answer(int fd, std::string& leftover, bool to_head = false,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Sends request on fd and reads its answer.
std::optional<http_answer> ask(int fd, std::string_view request, bool to_head = false);

// "Authorization: Basic ..." for user and password.
std::string basic_field(std::string_view user, std::string_view password);

}  // namespace fsrv::test
