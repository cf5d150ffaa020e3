// The HTTP front end end to end: each record of the input is one send of the client
// (part of a request head, several requests, a piece of a body), and the real HTTP
// session parses, routes and authenticates them against the small served directory of
// fuzz/served_session.h, which checks what must hold after every connection: no
// descriptor left open, no temporary upload file left, the protected files unchanged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/records.h"
#include "fuzz/served_session.h"
#include "fuzz/trace_sink.h"
#include "server/http/credentials.h"
#include "server/http/session.h"

namespace {

namespace http = fsrv::server::http;

const http::cookie_key& key() {
  static const std::optional<http::cookie_key> made = [] {
    fsrv::base::result<http::cookie_key> loaded = http::load_cookie_key(nullptr);
    if (!loaded) served_session::fail("no cookie key");
    return std::optional<http::cookie_key>(std::move(*loaded));
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silence_trace();
  static const served_session::fixture f(fsrv::server::server_config{"15001", "passwd"});
  served_session::serve(f, split_records(data, size, served_session::max_messages), 0,
                        [](fsrv::protocol::connection& conn, const fsrv::server::server_context& server) {
                          fsrv::server::file_checker checker(server.config.password_file,
                                                             key().fingerprint_key());
                          http::serve_http_connection(conn, server, key(), "fuzz",
                                                      std::chrono::steady_clock::now(), {}, checker);
                        });
  return 0;
}
