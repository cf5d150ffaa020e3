// The server's request handling end to end: each record of the input is one send of the
// client (a request, part of one, several, or a piece of an upload stream), and the real
// serve_connection serves them against a small served directory with a password file
// (fuzz/served_session.h, which checks what must hold after every connection).
#include <cstddef>
#include <cstdint>

#include "fuzz/records.h"
#include "fuzz/served_session.h"
#include "fuzz/trace_sink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silence_trace();
  static const served_session::fixture f(fsrv::server::server_config{"15001", "passwd"});
  served_session::serve(f, split_records(data, size, served_session::max_messages));
  return 0;
}
