// The server's extended session end to end: the input is played, as the records of
// serve_connection's target are (each one send of the client), after a login that offered
// the extended protocol and was accepted, so that every request, its parameter block, the
// sized downloads and uploads, the listing and the refusals with their reasons are
// reached at once. Besides what fuzz/served_session.h checks after every connection, the
// session must have been extended: the login's answers come first, token_ext and "<SUC>".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/records.h"
#include "fuzz/served_session.h"
#include "fuzz/trace_sink.h"
#include "protocol/extended.h"
#include "protocol/requests.h"

namespace protocol = fsrv::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silence_trace();
  static const served_session::fixture f([] {
    fsrv::server::server_config config{"15001", "passwd"};
    config.max_upload_size = 4096;  // so that too large an upload is reached as well
    return config;
  }());
  static const served_session::offered_login l;
  std::vector<std::string_view> messages = l.messages();
  for (std::string_view record : split_records(data, size, served_session::max_messages))
    messages.push_back(record);
  const std::string replies = served_session::serve(f, messages);
  const std::string accepted = std::string(protocol::token_ext) + std::string(protocol::token_suc);
  if (replies.compare(0, accepted.size(), accepted) != 0)
    served_session::fail("the offered login was not answered as extended");
  return 0;
}
