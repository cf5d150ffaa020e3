#pragma once

#include <optional>
#include <string>

namespace fsrv::server {

// Capacities of the configuration fields; longer texts are refused, never cut.
inline constexpr std::size_t port_text_capacity = 15;
inline constexpr std::size_t password_path_capacity = 31;
inline constexpr std::size_t config_key_capacity = 31;

struct server_config {
  std::string port_text;      // "PORT_NO", turned into a number only at bind time
  std::string password_file;  // "PASSWORD_FILE", opened by every credential check
};

// Reads the configuration file (normally "./config") with its full trace. nullopt when the
// server must not start: the file cannot be opened, a text is over its capacity, or a
// setting is missing; the reason has then been printed, and the caller exits with 255.
std::optional<server_config> read_config(const char* path = "./config");

}  // namespace fsrv::server
