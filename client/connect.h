#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/unique_fd.h"
#include "client/options.h"
#include "client/output.h"
#include "protocol/connection.h"

namespace fsrv::client {

// Every wait of the client goes through one of these: the program sleeps, tests that
// drive the client in-process go on at once.
using sleeper = std::function<void(std::chrono::seconds)>;

// Said when a client without TLS loses the connection at its first request: a server of
// ours with TLS resets it there, as it meets no TLS handshake.
inline constexpr const char* tls_may_be_needed = "TLS may be needed: try --tls or --cacert FILE";

// Consults the port announcer on port 15000 (or the options' announcer port) of the
// server's host, waits, and connects to the file service on port 15001 of the same host,
// tracing each step; with the options' service port, connects to that port at once
// without the announcer and without the waits. The host's addresses are tried in turn at
// each stage: a connect that fails or times out goes on to the next, and the message
// printed when none took it is of the last failure. The announcer's reply is received
// into message. Each connect takes at most the options' connect timeout; the announcer's
// reply, and every later send and receive on the returned socket, wait at most their
// reply timeout for a byte to move. Returns the connected socket, or an invalid one (the
// reason printed to out) when either connection could not be made or the announcer kept
// silent.
base::unique_fd connect_to_server(const std::vector<base::socket_address>& host,
                                  const client_options& options, std::span<char> message,
                                  const sleeper& sleep, const output& out);

// Speaks TLS on the connection to the file service when the options ask for it, the
// server's certificate checked against the trust they name and against host (a name, or
// an address without brackets), the handshake within their connect timeout. false when
// it could not: "TLS: " and the reason have been printed to out, and nothing else was sent.
bool secure_connection(protocol::connection& conn, const client_options& options,
                       const std::string& host, const output& out);

}  // namespace fsrv::client
