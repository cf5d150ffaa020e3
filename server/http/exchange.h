#pragma once

#include <chrono>
#include <cstring>
#include <strings.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/connection.h"
#include "server/handler.h"
#include "server/http/credentials.h"
#include "server/http/request_reader.h"
#include "server/http/response.h"
#include "server/password_checker.h"
#include "server/served_files.h"

// What the routes of the HTTP front end work with, and what they give back: the one reply
// the session loop sends, traces and concludes.
namespace fsrv::server::http {

inline bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// What a session tells whoever counts sessions, as the file service's sessions do.
struct session_hooks {
  std::function<void()> logged_in;     // the first request that carried a valid login
  std::function<void()> failed_check;  // each failed password check, before its answer
  std::function<void()> answered;      // the first whole request answered
};

// The bytes received and not yet taken, and what more may come.
class input {
 public:
  input() : bytes_(std::size_t{64} * 1024) {}
  ~input() { explicit_bzero(bytes_.data(), bytes_.size()); }
  input(const input&) = delete;
  input& operator=(const input&) = delete;
  std::string_view pending() const { return {bytes_.data() + start_, end_ - start_}; }
  void consume(std::size_t n) { start_ += n; }
  // Room at the end for a receive, moving what is pending to the front.
  char* room(std::size_t& size);
  void grew(std::size_t n) { end_ += n; }
  // Wipes what has been taken (a request head may hold a password).
  void wipe_taken();

 private:
  std::vector<char> bytes_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Who a request comes from, once its login is checked.
struct requester {
  std::string user;  // empty: nobody logged in
  bool special = false;
};

struct exchange {
  protocol::connection& conn;
  const server_context& server;
  const cookie_key& key;
  password_checker& checker;
  const session_hooks& hooks;
  request_reader& reader;
  input& in;
  int& failed_checks;        // on this connection
  bool& logged_in_once;      // whether a request of the connection carried a login yet
  std::string_view method;
  std::string user_shown = "-";  // for the trace
};

// A file to send after the head: from offset, length bytes, cut short if it changes.
struct file_part {
  served_download file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct reply {
  response r;
  std::optional<file_part> file{};
  std::uint64_t received = 0;  // body bytes taken in (an upload), for the trace
};

}  // namespace fsrv::server::http
