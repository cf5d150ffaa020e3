#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

// What the fallible functions of base/ give back: their value, or the one error value
// that says what went wrong.
//
// Who uses this form: every base function that does more than one system call or
// library call and whose caller wants to know which of them failed, or why in words:
// sockets (tcp_socket, listen_tcp, connect_to, accept_connection, the socket options,
// resolve_host), names (open_in, resolve_target), atomic_file::create, the TLS contexts and
// handshakes; and above them the connection's handshakes. A caller checks the result,
// and on failure traces or reports its error as it sees fit; base itself never traces.
//
// Who does not, and why: the primitives of io.h (write_all, send_all, read_some,
// recv_some, pread_some, sendfile_some, wait_ready) and the reads and writes of a
// tls_session mirror the system calls they stand for (a count, 0 at the end, -1 with
// errno; or true/false with errno), so that the loops that move a file's bytes read as
// the calls they make and pay nothing per call; each is one call, so errno alone says
// it all. atomic_file::commit is the same: a chain of calls that its callers report as
// one step ("close/rename") with the errno of whichever failed.
namespace fsrv::base {

// A failure: a system call that failed names itself and its errno (call, code), printed
// as "bind: Address already in use"; a failure of a library, or one that no single call
// stands for, gives its reason in words (call empty, code 0).
struct error {
  const char* call = "";
  int code = 0;
  std::string reason;
};

// The error of a system call that just failed; code is its errno, read by the caller
// right after the call.
inline error failed_call(const char* call, int code) { return error{call, code, {}}; }

// The error of a library (or of a rule of ours), in words.
inline error failed_because(std::string reason) { return error{"", 0, std::move(reason)}; }

// An error together with the kind a caller acts on: the stage of listen_tcp that
// failed, the part of a TLS context that could not be used, whether a failed accept was
// the connection's, a passing shortage or the listener's end.
template <typename Kind>
struct classified_error {
  Kind kind;
  error cause;
};

// A value or the error of why there is none. As std::expected would be (which the
// compilers of C++20 lack): true when it holds the value, *r and r-> get at it, and
// failure() at the error; value_or takes the value out of one that is done with.
template <typename T, typename E = error>
class [[nodiscard]] result {
 public:
  // Not explicit: a function returns its value, or its error, as it is.
  // cppcheck-suppress noExplicitConstructor
  result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  // cppcheck-suppress noExplicitConstructor
  result(E failure) : held_(std::in_place_index<1>, std::move(failure)) {}

  // As with std::optional, *r, r-> and failure() are for the side it holds; no access
  // throws (get_if, not get), so that no exception leaves a function that holds one.
  explicit operator bool() const noexcept { return held_.index() == 0; }
  T& operator*() noexcept { return *std::get_if<0>(&held_); }
  const T& operator*() const noexcept { return *std::get_if<0>(&held_); }
  T* operator->() noexcept { return std::get_if<0>(&held_); }
  const T* operator->() const noexcept { return std::get_if<0>(&held_); }
  const E& failure() const noexcept { return *std::get_if<1>(&held_); }
  // The value taken out, or fallback when there is none.
  T value_or(T fallback) && { return *this ? std::move(**this) : std::move(fallback); }

 private:
  std::variant<T, E> held_;
};

// A function that gives no value: done, or the error.
template <typename E>
class [[nodiscard]] result<void, E> {
 public:
  result() = default;
  // cppcheck-suppress noExplicitConstructor
  result(E failure) : failure_(std::move(failure)) {}

  explicit operator bool() const noexcept { return !failure_; }
  const E& failure() const noexcept { return *failure_; }

 private:
  std::optional<E> failure_;
};

}  // namespace fsrv::base
