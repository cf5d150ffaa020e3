#include "server/config.h"

#include <cstdio>
#include <memory>

#include "server/output.h"

namespace fsrv::server {

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

void skip_line(std::FILE* f) {
  for (int c = std::getc(f); c != EOF && c != '\n'; c = std::getc(f)) {
  }
}

// Reads a value up to the end of its line (the '\n' is dropped). false when it runs
// over capacity.
bool read_value(std::FILE* f, std::string& value, std::size_t capacity) {
  value.clear();
  for (int c = std::getc(f); c != EOF && c != '\n'; c = std::getc(f)) {
    if (value.size() == capacity) return false;
    value.push_back(static_cast<char>(c));
  }
  return true;
}

enum class key_status { complete, end_of_file, too_long };

// Reads the rest of a key up to, not including, the next '='.
key_status read_key(std::FILE* f, int first, std::string& key) {
  key.clear();
  for (int c = first; c != '='; c = std::getc(f)) {
    if (c == EOF) return key_status::end_of_file;
    if (key.size() == config_key_capacity) return key_status::too_long;
    key.push_back(static_cast<char>(c));
  }
  return key_status::complete;
}

// A number setting: its key, its range and where it goes.
struct number_setting {
  const char* key;
  unsigned low;
  unsigned high;
  unsigned server_config::*field;
};

constexpr unsigned day = 24 * 60 * 60;
constexpr unsigned most_clients = 1024;

constexpr number_setting number_settings[] = {
    {"LOGIN_TIMEOUT", 0, day, &server_config::login_timeout},
    {"IDLE_TIMEOUT", 0, day, &server_config::idle_timeout},
    {"STALL_TIMEOUT", 0, day, &server_config::stall_timeout},
    {"MAX_CLIENTS", 1, most_clients, &server_config::max_clients},
    {"MAX_PER_ADDRESS", 1, most_clients, &server_config::max_per_address},
    {"MAX_UNAUTHENTICATED", 1, most_clients, &server_config::max_unauthenticated},
    {"FAILED_LOGIN_DELAY", 0, 60, &server_config::failed_login_delay},
    {"SYNC_UPLOADS", 0, 1, &server_config::sync_uploads},
};

const number_setting* find_number_setting(const std::string& key) {
  for (const number_setting& s : number_settings)
    if (key == s.key) return &s;
  return nullptr;
}

// Plain decimal digits only, nothing before or after them: a limit that is not what it
// seems would be worse than none.
std::optional<unsigned> parse_number(const std::string& text, unsigned low, unsigned high) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

void refuse_too_long(const char* what, const std::string& key, std::size_t capacity) {
  trace("\nConfiguration error: %s %s is longer than %zu characters\nExiting...\n", what,
        key.c_str(), capacity);
}

}  // namespace

std::optional<server_config> read_config(const char* path) {
  trace("\nReading the Configuation File...\n\n");
  file_ptr file(std::fopen(path, "re"));
  if (!file) {
    trace("\nNo Configuation File found !!\nExiting...\n");
    return std::nullopt;
  }
  std::FILE* f = file.get();
  server_config config;
  bool have_port = false;
  bool have_password_file = false;
  std::string key;
  for (int c = std::getc(f); c != EOF; c = std::getc(f)) {
    if (c == '#') {
      skip_line(f);
      trace(".....Comment Line skipped.....\n");
      continue;
    }
    if (c == 0xFF) {
      trace(".....EOF found.....\n");
      break;
    }
    const key_status status = read_key(f, c, key);
    if (status == key_status::too_long) {
      refuse_too_long("the key", key, config_key_capacity);
      return std::nullopt;
    }
    if (status == key_status::end_of_file) {
      trace(".....Line Ignored.....");
      break;
    }
    if (key == "PORT_NO") {
      if (!read_value(f, config.port_text, port_text_capacity)) {
        refuse_too_long("the value of", key, port_text_capacity);
        return std::nullopt;
      }
      have_port = true;
      trace(".....Port No = %s.....\n", config.port_text.c_str());
    } else if (key == "PASSWORD_FILE") {
      if (!read_value(f, config.password_file, password_path_capacity)) {
        refuse_too_long("the value of", key, password_path_capacity);
        return std::nullopt;
      }
      have_password_file = true;
      trace(".....Password_File = %s.....\n", config.password_file.c_str());
    } else if (key == "TLS_CERT" || key == "TLS_KEY") {
      std::string& tls_path = key == "TLS_CERT" ? config.tls_cert : config.tls_key;
      if (!read_value(f, tls_path, tls_path_capacity) || tls_path.empty()) {
        trace("\nConfiguration error: %s must name a file in at most %zu characters\nExiting...\n",
              key.c_str(), tls_path_capacity);
        return std::nullopt;
      }
      trace(".....%s = %s.....\n", key.c_str(), tls_path.c_str());
    } else if (const number_setting* setting = find_number_setting(key)) {
      std::string text;
      const bool fits = read_value(f, text, number_text_capacity);
      const std::optional<unsigned> value =
          fits ? parse_number(text, setting->low, setting->high) : std::nullopt;
      if (!value) {
        trace("\nConfiguration error: %s must be a whole number from %u to %u\nExiting...\n",
              setting->key, setting->low, setting->high);
        return std::nullopt;
      }
      config.*(setting->field) = *value;
      trace(".....%s = %u.....\n", setting->key, *value);
    } else {
      skip_line(f);
      trace(".....Line Ignored.....");
    }
  }
  file.reset();
  trace("\n\nFinished with the Configuation File !!\n\n");
  if (!have_port || !have_password_file) {
    trace("\nConfiguration error: %s is not set\nExiting...\n",
          have_port ? "PASSWORD_FILE" : "PORT_NO");
    return std::nullopt;
  }
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    trace("\nConfiguration error: %s is set without %s\nExiting...\n",
          config.tls_cert.empty() ? "TLS_KEY" : "TLS_CERT",
          config.tls_cert.empty() ? "TLS_CERT" : "TLS_KEY");
    return std::nullopt;
  }
  return config;
}

}  // namespace fsrv::server
