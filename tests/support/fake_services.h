#pragma once

// Stand-ins for the port announcer and the file service as the client meets them, and
// the client itself run in-process: its core in a forked child of the test, with a
// sleep that returns at once in place of its two waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/session.h"
#include "support/harness.h"
#include "protocol/sized_stream.h"
#include "protocol/stream.h"
#include "support/upload_stand_ins.h"

namespace fsrv::test {

// The service side of one connection: reads through a buffer, so that what arrives
// after the bytes one step takes is there for the next.
class peer {
 public:
  explicit peer(unique_fd fd) : fd_(std::move(fd)) {}

  bool send(std::string_view bytes) { return send_bytes(fd_.get(), bytes); }

  // The next n bytes, or fewer when the client closes or timeout passes.
  std::string take(std::size_t n, milliseconds timeout = milliseconds(5000));
  // The bytes up to and including the first delim, or all that came when it never did.
  std::string take_through(std::string_view delim, milliseconds timeout = milliseconds(5000));
  // Everything until the client closes or timeout passes.
  std::string take_until_close(milliseconds timeout = milliseconds(5000));
  // Sends filler bytes (never an end marker) until the client closes the connection or
  // timeout passes: a stream that does not end. true when the client closed it.
  bool flood(milliseconds timeout = milliseconds(30000));

 private:
  template <typename Done>
  void fill_until(Done done, milliseconds timeout);
  std::string cut(std::size_t n);

  unique_fd fd_;
  std::string buffered_;
};

// Long enough for the real client's 2 + 12 seconds of waits before it connects.
inline constexpr milliseconds client_arrival = milliseconds(30000);

// One scripted connection: listens on port, accepts one client (who, for the
// failure message), runs script on the connection and then closes it.
class scripted_port {
 public:
  scripted_port(std::uint16_t port, std::string who, std::function<void(peer&)> script);
  ~scripted_port();
  scripted_port(const scripted_port&) = delete;
  scripted_port& operator=(const scripted_port&) = delete;

  // Waits until the script has run to its end: what it stored may be read from then on.
  void join();

 private:
  unique_fd listener_;
  std::thread thread_;
};

// A port that is listened on and never answers a connect: its one place in the listen
// queue is taken and never accepted, so the kernel drops every further SYN, as for a host
// that has gone away.
class unanswered_port {
 public:
  explicit unanswered_port(std::uint16_t port);
  // Listening, with the queue full.
  bool ok() const { return ok_; }

 private:
  unique_fd listener_;
  unique_fd filler_;
  bool ok_ = false;
};

// The port announcer: answers one connection on port 15000 with text and hangs up.
class fake_announcer : public scripted_port {
 public:
  explicit fake_announcer(std::string text = "01");
};

// The file service on port 15001, scripted.
class fake_service : public scripted_port {
 public:
  explicit fake_service(std::function<void(peer&)> script)
      : scripted_port(15001, "the file service", std::move(script)) {}
};

// Takes a user name and a password request, whatever they hold, and accepts each.
void accept_login(peer& p);
// The same as our server does for a client that offers the extended protocol: the user
// name request must carry the offer, and its acceptance makes the session extended.
void accept_extended_login(peer& p);

// The extended session's bytes as our server sends and takes them.
namespace extended_bytes {
// A length or an offset as it travels: eight bytes.
std::string u64(std::uint64_t v);
// "<SUC>" and the header of a download of size bytes from offset.
std::string success_and_header(std::uint64_t size, std::uint64_t offset = 0);
std::string read_request(std::string_view name);
// 'l' with its parameters: the menu asks for details, ls for names alone.
std::string list_request(bool details);
std::string write_request(std::string_view name, std::uint64_t size);
// Random bytes with the end marker in them, which only the extended protocol carries.
std::string marked_content(std::size_t size, unsigned seed);
}  // namespace extended_bytes

// The client core against 127.0.0.1 in a working directory of its own, with its
// standard input a pipe the test writes to and its output and error output in files.
class client_run {
 public:
  client_run();

  // Starts the core with args after the program name "client". Its error output goes to
  // stderr_path when one is given. in_child runs in the child first; when it returns
  // false the child ends with status 127.
  void start(std::vector<std::string> args = {"127.0.0.1"}, const std::string& stderr_path = {},
             std::function<bool()> in_child = {});
  // Has the core send every upload's content with send in place of the real send; set
  // before start.
  void send_uploads_with(send_content_function send) { send_upload_ = send; }
  // The same for the uploads of an extended session.
  void send_sized_uploads_with(send_content_function send) { send_sized_upload_ = send; }
  pid_t pid() const { return process_->pid(); }
  bool type(std::string_view text) { return process_->write_stdin(text); }
  void close_input() { process_->close_stdin(); }
  std::optional<int> wait_exit(milliseconds timeout = milliseconds(60000)) {
    return process_->wait_exit(timeout);
  }

  std::string cwd() const { return dir_ / "cwd"; }
  std::string local(std::string_view name) const { return cwd() + "/" + std::string(name); }
  std::string out() const { return read_text(dir_ / "out.log"); }
  std::string err() const { return read_text(dir_ / "err.log"); }
  bool shows(std::string_view text, milliseconds timeout = milliseconds(30000)) const {
    return wait_for_text(dir_ / "out.log", text, timeout);
  }
  std::set<std::string> local_names() const;
  // The waits the core asked for so far, in seconds, in order.
  std::vector<long> waits() const;

 private:
  temp_dir dir_;
  std::optional<child_process> process_;
  send_content_function send_upload_ = protocol::send_checked_file_content;
  send_content_function send_sized_upload_ = protocol::send_file_or_stop;
};

}  // namespace fsrv::test
