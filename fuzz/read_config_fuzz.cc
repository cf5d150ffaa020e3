// read_config on arbitrary file bytes, against a plain model of the format: entries of
// "key=value" up to a line end (LF or CR LF), '#' comments, a 0xFF at the start of an entry ends the
// file, the last value of a key wins, and a text over its capacity, a number setting that
// is not plain digits in its range, a flag that is not 0 or 1 (leading zeros allowed), an
// upload limit that is not up to 15 plain digits, a missing setting, a port that is not 1
// to 65535, a bind address that is not an IP address, an empty TLS path or a certificate without its key (or the other way round),
// an exemption list that is not addresses and prefixes, an HTTP port that is not 1 to
// 65535 refuses the whole file.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/trace_sink.h"
#include "base/unique_fd.h"
#include "server/config.h"

namespace base = fsrv::base;
namespace server = fsrv::server;

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "read_config: %s\n", what);
  std::abort();
}

// The text from at up to the next stop byte (or the end), and at moved past the stop.
std::string_view take_until(std::string_view bytes, std::size_t& at, char stop) {
  const std::size_t end = std::min(bytes.find(stop, at), bytes.size());
  const std::string_view text = bytes.substr(at, end - at);
  at = end + 1;
  return text;
}

// A value runs to its line end; a CR right before the LF belongs to the line end.
std::string_view take_value(std::string_view bytes, std::size_t& at) {
  const bool line_ends = bytes.find('\n', at) != std::string_view::npos;
  std::string_view value = take_until(bytes, at, '\n');
  if (line_ends && value.ends_with('\r')) value.remove_suffix(1);
  return value;
}

// White space, then the digits of 1 to 65535.
bool model_port(std::string_view text) {
  const std::size_t digits = text.find_first_not_of(" \t\n\v\f\r");
  if (digits == std::string_view::npos) return false;
  const std::string_view number = text.substr(digits);
  if (number.size() > 9 || number.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  const unsigned long value = std::stoul(std::string(number));
  return value >= 1 && value <= 65535;
}

// An IPv4 address in dotted-decimal form, or an IPv6 address with or without a zone, as
// the system's own parsers read them.
bool model_address(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const bool ok = ::getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0 && found != nullptr;
  if (found != nullptr) ::freeaddrinfo(found);
  return ok;
}

struct number_key {
  std::string_view key;
  unsigned low;
  unsigned high;
  unsigned server::server_config::*field;
};

constexpr number_key number_keys[] = {
    {"LOGIN_TIMEOUT", 0, 86400, &server::server_config::login_timeout},
    {"IDLE_TIMEOUT", 0, 86400, &server::server_config::idle_timeout},
    {"STALL_TIMEOUT", 0, 86400, &server::server_config::stall_timeout},
    {"MAX_CLIENTS", 1, 1024, &server::server_config::max_clients},
    {"MAX_PER_ADDRESS", 1, 1024, &server::server_config::max_per_address},
    {"MAX_UNAUTHENTICATED", 1, 1024, &server::server_config::max_unauthenticated},
    {"FAILED_LOGIN_DELAY", 0, 60, &server::server_config::failed_login_delay},
    {"UNAUTHENTICATED_DROP_START", 1, 1024, &server::server_config::unauthenticated_drop_start},
    {"UNAUTHENTICATED_DROP_RATE", 0, 100, &server::server_config::unauthenticated_drop_rate},
    {"PENALTY_FAILED_LOGIN", 0, 86400, &server::server_config::penalty_failed_login},
    {"PENALTY_NO_LOGIN", 0, 86400, &server::server_config::penalty_no_login},
    {"PENALTY_MIN", 1, 86400, &server::server_config::penalty_min},
    {"PENALTY_MAX", 1, 86400, &server::server_config::penalty_max},
    {"PENALTY_SOURCES", 1, 1048576, &server::server_config::penalty_sources},
    {"UPLOAD_RESUME_TIMEOUT", 0, 604800, &server::server_config::upload_resume_timeout},
};

std::optional<unsigned> model_number(std::string_view text, const number_key& k) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(std::string(text));
  if (value < k.low || value > k.high) return std::nullopt;
  return static_cast<unsigned>(value);
}

// Addresses of either family, each with "/" and the plain digits of a prefix length that
// fits it or without, separated by spaces and commas.
bool model_prefix_list(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ' || text[at] == ',') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find_first_of(" ,", at), text.size());
    const std::string_view entry = text.substr(at, end - at);
    at = end;
    const std::size_t slash = entry.find('/');
    const std::string address(entry.substr(0, slash));
    unsigned most = 0;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
      most = 32;
    else if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
      most = 128;
    else
      return false;
    if (slash == std::string_view::npos) continue;
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    unsigned long value = 0;
    for (const char c : digits) value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000UL);
    if (value > most) return false;
  }
  return true;
}

std::optional<server::server_config> model(std::string_view bytes) {
  server::server_config config;
  bool have_port = false;
  bool have_password_file = false;
  bool have_bind_address = false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes[at] == '#') {
      take_until(bytes, at, '\n');
      continue;
    }
    if (static_cast<unsigned char>(bytes[at]) == 0xFF) break;
    const bool has_equals = bytes.find('=', at) != std::string_view::npos;
    const std::string_view key = take_until(bytes, at, '=');
    if (key.size() > server::config_key_capacity) return std::nullopt;
    if (!has_equals) break;
    const std::string_view value = take_value(bytes, at);
    if (key == "PORT_NO") {
      if (value.size() > server::port_text_capacity) return std::nullopt;
      config.port_text = value;
      have_port = true;
    } else if (key == "PASSWORD_FILE") {
      if (value.size() > server::password_path_capacity) return std::nullopt;
      config.password_file = value;
      have_password_file = true;
    } else if (key == "BIND_ADDRESS") {
      if (value.size() > server::bind_address_capacity) return std::nullopt;
      config.bind_address = value;
      have_bind_address = true;
    } else if (key == "TLS_CERT" || key == "TLS_KEY" || key == "HTTP_COOKIE_KEY_FILE") {
      if (value.empty() || value.size() > server::tls_path_capacity) return std::nullopt;
      (key == "TLS_CERT" ? config.tls_cert
       : key == "TLS_KEY" ? config.tls_key
                          : config.http_cookie_key_file) = value;
    } else if (key == "HTTP_PORT") {
      if (value.empty() || value.size() > server::port_text_capacity) return std::nullopt;
      config.http_port_text = value;
    } else if (key == "SYNC_UPLOADS" || key == "EXTENSIONS" || key == "HTTP_PLAIN") {
      // A flag: 0 or 1, leading zeros allowed as for the numbers.
      if (value.empty() || value.size() > 9) return std::nullopt;
      bool& flag = key == "SYNC_UPLOADS" ? config.sync_uploads
                   : key == "EXTENSIONS" ? config.extensions
                                         : config.http_plain;
      const std::size_t digit = value.find_first_not_of('0');
      if (digit == std::string_view::npos) {
        flag = false;
      } else if (digit == value.size() - 1 && value[digit] == '1') {
        flag = true;
      } else {
        return std::nullopt;
      }
    } else if (key == "PENALTY_EXEMPT" || key == "PROXY_FROM") {
      if (value.size() > server::prefix_list_capacity) return std::nullopt;
      (key == "PROXY_FROM" ? config.proxy_from : config.penalty_exempt) = value;
    } else if (key == "MAX_UPLOAD_SIZE") {
      // Up to 15 plain digits; 0 for no limit.
      if (value.empty() || value.size() > server::number_text_capacity ||
          value.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
      const unsigned long long bytes = std::stoull(std::string(value));
      config.max_upload_size = bytes == 0 ? std::nullopt : std::optional<std::uint64_t>(bytes);
    }
    for (const number_key& k : number_keys) {
      if (key != k.key) continue;
      const std::optional<unsigned> number = model_number(value, k);
      if (!number) return std::nullopt;
      config.*(k.field) = *number;
    }
  }
  if (!have_port || !have_password_file) return std::nullopt;
  if (!model_port(config.port_text)) return std::nullopt;
  if (!config.http_port_text.empty() && !model_port(config.http_port_text)) return std::nullopt;
  // The last value given is the one checked, as it is the one used.
  if (have_bind_address && !model_address(config.bind_address)) return std::nullopt;
  // The certificate and its key come together or not at all.
  if (config.tls_cert.empty() != config.tls_key.empty()) return std::nullopt;
  if (!model_prefix_list(config.penalty_exempt) || !model_prefix_list(config.proxy_from))
    return std::nullopt;
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silence_trace();
  // The file lives in memory and is read through its /proc path, as a named file.
  const base::unique_fd file(::memfd_create("config", MFD_CLOEXEC));
  if (!file) fail("memfd_create");
  if (::write(file.get(), data, size) != static_cast<ssize_t>(size)) fail("write");
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  const std::optional<server::server_config> got = server::read_config(path.c_str());
  const std::optional<server::server_config> expected =
      model(std::string_view(reinterpret_cast<const char*>(data), size));
  if (got.has_value() != expected.has_value()) fail("accepted or refused against the model");
  if (got && (got->port_text != expected->port_text ||
              got->password_file != expected->password_file ||
              got->tls_cert != expected->tls_cert || got->tls_key != expected->tls_key ||
              got->bind_address != expected->bind_address ||
              got->sync_uploads != expected->sync_uploads ||
              got->extensions != expected->extensions ||
              got->max_upload_size != expected->max_upload_size ||
              got->penalty_exempt != expected->penalty_exempt ||
              got->proxy_from != expected->proxy_from ||
              got->http_port_text != expected->http_port_text ||
              got->http_plain != expected->http_plain ||
              got->http_cookie_key_file != expected->http_cookie_key_file))
    fail("settings differ from the model");
  if (got)
    for (const number_key& k : number_keys)
      if ((*got).*(k.field) != (*expected).*(k.field)) fail("a limit differs from the model");
  return 0;
}
