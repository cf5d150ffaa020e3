#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace fsrv::server {

// Capacities of the configuration fields; longer texts are refused, never cut.
inline constexpr std::size_t port_text_capacity = 15;
inline constexpr std::size_t password_path_capacity = 31;
inline constexpr std::size_t config_key_capacity = 31;
inline constexpr std::size_t tls_path_capacity = 255;
// The longest IPv6 text, an IPv4-mapped one ("ffff:...:255.255.255.255"), with room for
// the zone of a link-local address.
inline constexpr std::size_t bind_address_capacity = 63;
// Room for a handful of addresses and prefixes of either family.
inline constexpr std::size_t prefix_list_capacity = 255;

// Capacity of the text of a number setting (the time limits, the client limits) or of a
// flag (0 or 1).
inline constexpr std::size_t number_text_capacity = 15;

struct server_config {
  std::string port_text;      // "PORT_NO", turned into a number only at bind time
  std::string password_file;  // "PASSWORD_FILE", opened by every credential check
  // "BIND_ADDRESS": the local address to listen on, IPv4 in dotted-decimal form or IPv6
  // ("::" for every address of both families); empty for every IPv4 address.
  std::string bind_address{};
  // Time limits in seconds, 0 for none: "LOGIN_TIMEOUT" from accept to a successful
  // login, "IDLE_TIMEOUT" between the requests of a logged-in client, "STALL_TIMEOUT"
  // for a stream in which no byte moves.
  unsigned login_timeout = 120;
  unsigned idle_timeout = 300;
  unsigned stall_timeout = 60;
  // "MAX_CLIENTS": sessions served at once (1: one after another, in the server's own
  // process); "MAX_PER_ADDRESS": sessions at once from one address (an IPv4 client
  // of an IPv6 socket counts as its IPv4 address), 0 for no limit below MAX_CLIENTS.
  unsigned max_clients = 1;
  unsigned max_per_address = 0;
  // "MAX_UNAUTHENTICATED": sessions at once whose client has not logged in yet, 0 for
  // 100 or MAX_CLIENTS if fewer; "UNAUTHENTICATED_DROP_START" of them, new clients begin
  // to be turned away, "UNAUTHENTICATED_DROP_RATE" percent of them there (see
  // login_brake.h); "FAILED_LOGIN_DELAY": seconds a session waits after a failed password
  // check before it answers, 0 for none.
  unsigned max_unauthenticated = 0;
  unsigned unauthenticated_drop_start = 10;
  unsigned unauthenticated_drop_rate = 30;
  unsigned failed_login_delay = 1;
  // Penalties per source address (an IPv6 /64 counting as one, see source_penalties.h):
  // seconds that "PENALTY_FAILED_LOGIN" adds for each failed password check and
  // "PENALTY_NO_LOGIN" for each second a session held its place and ended without a
  // login or a failed check; a source is refused once they add up to "PENALTY_MIN", for
  // that long the first time and twice as long each time after, up to "PENALTY_MAX";
  // "PENALTY_SOURCES" sources are remembered at most; "PENALTY_EXEMPT" lists addresses
  // and prefixes never penalised, separated by spaces or commas.
  unsigned penalty_failed_login = 7;
  unsigned penalty_no_login = 1;
  unsigned penalty_min = 15;
  unsigned penalty_max = 600;
  unsigned penalty_sources = 65536;
  std::string penalty_exempt{};
  // "PROXY_FROM": the balancers, addresses and prefixes as PENALTY_EXEMPT lists them, whose
  // every connection begins with a PROXY protocol header (version 2) naming its client
  // (server/client_origin.h); empty, none does.
  std::string proxy_from{};
  // "SYNC_UPLOADS", 0 or 1 in the file: set, every upload is flushed to disk (the file
  // before its rename, the directory after it) before it counts as stored; unset leaves
  // that to the system.
  bool sync_uploads = false;
  // "EXTENSIONS", 0 or 1: set, a client that offers a dialect at login speaks it
  // (protocol/dialects.h); unset, every session is plain.
  bool extensions = true;
  // "MAX_UPLOAD_SIZE": the largest upload whose size is declared ahead that the server
  // takes, in bytes; nullopt (unset, or 0) for no limit. A plain upload declares no size.
  std::optional<std::uint64_t> max_upload_size{};
  // "UPLOAD_RESUME_TIMEOUT": seconds an upload that was cut, in a session whose dialect
  // keeps parts, is kept for the same user to continue it (server/kept_upload.h); 0, none
  // is kept.
  unsigned upload_resume_timeout = 0;
  // "TLS_CERT" and "TLS_KEY", both or neither: the PEM certificate chain and its private
  // key. When set, every connection speaks TLS.
  std::string tls_cert{};
  std::string tls_key{};
  bool uses_tls() const { return !tls_cert.empty() || !tls_key.empty(); }
  // "HTTP_PORT": the port of the HTTP front end (server/http/), empty for none; it speaks
  // HTTPS with the TLS files, and plain HTTP only with "HTTP_PLAIN" set (for loopback or
  // behind a proxy that ends TLS).
  std::string http_port_text{};
  bool http_plain = false;
  // "HTTP_COOKIE_KEY_FILE": the secret that signs the HTTP front end's session cookies
  // (server/http/credentials.h), so that servers of one tree given the same file accept
  // each other's; empty for a random key at every start.
  std::string http_cookie_key_file{};
  // Whether the HTTP front end serves: a port is set, and TLS or plain HTTP allowed.
  bool serves_http() const { return !http_port_text.empty() && (uses_tls() || http_plain); }
};

// Reads the configuration file (normally "./config") with its full trace. nullopt when the
// server must not start: the file cannot be opened, a text is over its capacity, or a
// setting is missing; the reason has then been printed, and the caller exits with 255.
std::optional<server_config> read_config(const char* path = "./config");

}  // namespace fsrv::server
