#include "server/config.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"
#include "server/output.h"
#include "server/source_penalties.h"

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

// Reads a value up to the end of its line (the '\n' is dropped, and the '\r' before it
// of a file written with CR LF line ends). false when it runs over capacity.
bool read_value(std::FILE* f, std::string& value, std::size_t capacity) {
  value.clear();
  int c = std::getc(f);
  for (; c != EOF && c != '\n'; c = std::getc(f)) {
    // One more than the capacity for a '\r' that may turn out to end the line.
    if (value.size() > capacity) return false;
    value.push_back(static_cast<char>(c));
  }
  if (c == '\n' && value.ends_with('\r')) value.pop_back();
  return value.size() <= capacity;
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

constexpr unsigned day = 24 * 60 * 60;
constexpr unsigned most_clients = 1024;

enum class setting_kind { text, number, flag, size };

// What a text setting must be beyond its capacity.
struct text_rules {
  bool required = false;   // the server does not start without it
  bool non_empty = false;  // an empty value is refused, as one over capacity is
};

// A key the server knows: what kind of value it takes, the capacity of that value's text,
// the range of a number (0 to 1 for a flag), whether it must be set or be non-empty,
// where it goes in server_config and the name its trace line shows. The constructor a
// row picks by its shape says its kind.
struct setting {
  const char* key;
  setting_kind kind;
  std::size_t capacity;
  unsigned low = 0;
  unsigned high = 0;
  text_rules rules{};
  const char* label;
  std::string server_config::*text_field = nullptr;
  unsigned server_config::*number_field = nullptr;
  bool server_config::*flag_field = nullptr;
  std::optional<std::uint64_t> server_config::*size_field = nullptr;

  // {key, low, high, &field}: a whole number from low to high.
  constexpr setting(const char* number_key, unsigned number_low, unsigned number_high,
                    unsigned server_config::*field)
      : key(number_key), kind(setting_kind::number), capacity(number_text_capacity),
        low(number_low), high(number_high), label(number_key), number_field(field) {}
  // {key, &field}: 0 or 1.
  constexpr setting(const char* flag_key, bool server_config::*field)
      : key(flag_key), kind(setting_kind::flag), capacity(number_text_capacity), high(1),
        label(flag_key), flag_field(field) {}
  // {key, &field}: a count of bytes, 0 for none (no limit).
  constexpr setting(const char* size_key, std::optional<std::uint64_t> server_config::*field)
      : key(size_key), kind(setting_kind::size), capacity(number_text_capacity),
        label(size_key), size_field(field) {}
  // {key, &field, capacity, label, rules}: a text kept as written.
  constexpr setting(const char* text_key, std::string server_config::*field,
                    std::size_t text_capacity, const char* text_label, text_rules text)
      : key(text_key), kind(setting_kind::text), capacity(text_capacity), rules(text),
        label(text_label), text_field(field) {}
};

// In the order a missing required key is named.
constexpr setting settings[] = {
    {"PORT_NO", &server_config::port_text, port_text_capacity, "Port No", {.required = true}},
    {"BIND_ADDRESS", &server_config::bind_address, bind_address_capacity, "BIND_ADDRESS", {}},
    {"PASSWORD_FILE", &server_config::password_file, password_path_capacity, "Password_File",
     {.required = true}},
    {"TLS_CERT", &server_config::tls_cert, tls_path_capacity, "TLS_CERT", {.non_empty = true}},
    {"TLS_KEY", &server_config::tls_key, tls_path_capacity, "TLS_KEY", {.non_empty = true}},
    {"HTTP_COOKIE_KEY_FILE", &server_config::http_cookie_key_file, tls_path_capacity,
     "HTTP_COOKIE_KEY_FILE", {.non_empty = true}},
    {"LOGIN_TIMEOUT", 0, day, &server_config::login_timeout},
    {"IDLE_TIMEOUT", 0, day, &server_config::idle_timeout},
    {"STALL_TIMEOUT", 0, day, &server_config::stall_timeout},
    {"MAX_CLIENTS", 1, most_clients, &server_config::max_clients},
    {"MAX_PER_ADDRESS", 1, most_clients, &server_config::max_per_address},
    {"MAX_UNAUTHENTICATED", 1, most_clients, &server_config::max_unauthenticated},
    {"UNAUTHENTICATED_DROP_START", 1, most_clients, &server_config::unauthenticated_drop_start},
    {"UNAUTHENTICATED_DROP_RATE", 0, 100, &server_config::unauthenticated_drop_rate},
    {"FAILED_LOGIN_DELAY", 0, 60, &server_config::failed_login_delay},
    {"PENALTY_FAILED_LOGIN", 0, day, &server_config::penalty_failed_login},
    {"PENALTY_NO_LOGIN", 0, day, &server_config::penalty_no_login},
    {"PENALTY_MIN", 1, day, &server_config::penalty_min},
    {"PENALTY_MAX", 1, day, &server_config::penalty_max},
    {"PENALTY_SOURCES", 1, 1U << 20, &server_config::penalty_sources},
    {"PENALTY_EXEMPT", &server_config::penalty_exempt, prefix_list_capacity, "PENALTY_EXEMPT",
     {}},
    {"PROXY_FROM", &server_config::proxy_from, prefix_list_capacity, "PROXY_FROM", {}},
    {"SYNC_UPLOADS", &server_config::sync_uploads},
    {"EXTENSIONS", &server_config::extensions},
    {"MAX_UPLOAD_SIZE", &server_config::max_upload_size},
    {"UPLOAD_RESUME_TIMEOUT", 0, 7 * day, &server_config::upload_resume_timeout},
    {"HTTP_PORT", &server_config::http_port_text, port_text_capacity, "HTTP_PORT", {.non_empty = true}},
    {"HTTP_PLAIN", &server_config::http_plain},
};

constexpr std::size_t setting_count = std::size(settings);

// The row of a key the table holds, at compile time.
constexpr std::size_t row_of(std::string_view key) {
  std::size_t i = 0;
  while (i < setting_count && key != settings[i].key) ++i;
  return i;
}
constexpr std::size_t bind_address_row = row_of("BIND_ADDRESS");
static_assert(bind_address_row < setting_count);

std::optional<std::size_t> find_setting(const std::string& key) {
  for (std::size_t i = 0; i < setting_count; ++i)
    if (key == settings[i].key) return i;
  return std::nullopt;
}

// Plain decimal digits only, nothing before or after them: a limit that is not what it
// seems would be worse than none. Leading zeros name nothing, however many.
std::optional<unsigned> parse_number(const std::string& text, unsigned low, unsigned high) {
  if (text.empty()) return std::nullopt;
  const std::string_view digits =
      std::string_view(text).substr(std::min(text.find_first_not_of('0'), text.size() - 1));
  if (digits.size() > 9) return std::nullopt;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < low || value > high) return std::nullopt;
  return value;
}

// A count of bytes: plain decimal digits, as many as the text's capacity holds.
std::optional<std::uint64_t> parse_size(const std::string& text) {
  if (text.empty() || text.size() > number_text_capacity) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// The port the server listens on: decimal digits naming 1 to 65535, white space before
// them allowed. A port that is not the one meant would serve where nobody looks.
bool valid_port(const std::string& text) {
  const std::size_t digits = text.find_first_not_of(" \t\n\v\f\r");
  if (digits == std::string::npos) return false;
  const std::optional<unsigned> port = parse_number(text.substr(digits), 1, 65535);
  return port.has_value();
}

void refuse_too_long(const char* what, const char* key, std::size_t capacity) {
  trace("\nConfiguration error: %s %s is longer than %zu characters\nExiting...\n", what, key,
        capacity);
}

// A value the setting does not take. A text that may not be empty (a file to name) is
// refused in words that say both of its limits.
void refuse_value(const setting& s) {
  if (s.kind == setting_kind::size)
    trace("\nConfiguration error: %s must be a whole number of bytes (0: no limit)\nExiting...\n",
          s.key);
  else if (s.kind != setting_kind::text)
    trace("\nConfiguration error: %s must be a whole number from %u to %u\nExiting...\n", s.key,
          s.low, s.high);
  else if (s.rules.non_empty)
    trace("\nConfiguration error: %s must name a file in at most %zu characters\nExiting...\n",
          s.key, s.capacity);
  else
    refuse_too_long("the value of", s.key, s.capacity);
}

// Reads the value of a known key into its place in config, with its trace line; false,
// the refusal traced, when it is not a value the setting takes.
bool take_value(std::FILE* f, const setting& s, server_config& config) {
  std::string text;
  if (!read_value(f, text, s.capacity) || (s.rules.non_empty && text.empty())) {
    refuse_value(s);
    return false;
  }
  if (s.kind == setting_kind::text) {
    std::string& field = config.*(s.text_field);
    field = std::move(text);
    trace(".....%s = %s.....\n", s.label, field.c_str());
    return true;
  }
  if (s.kind == setting_kind::size) {
    const std::optional<std::uint64_t> size = parse_size(text);
    if (!size) {
      refuse_value(s);
      return false;
    }
    config.*(s.size_field) = *size == 0 ? std::nullopt : size;
    trace(".....%s = %llu.....\n", s.label, static_cast<unsigned long long>(*size));
    return true;
  }
  const std::optional<unsigned> value = parse_number(text, s.low, s.high);
  if (!value) {
    refuse_value(s);
    return false;
  }
  if (s.kind == setting_kind::flag)
    config.*(s.flag_field) = *value == 1;
  else
    config.*(s.number_field) = *value;
  trace(".....%s = %u.....\n", s.label, *value);
  return true;
}

// A misspelt key would otherwise leave its default in place without a word: each key the
// server does not know is named once on the error output.
// The line named is the one of the key's '=', where the reader of the file sees the key.
void note_unknown_key(const std::string& key, unsigned line,
                      std::vector<std::string>& unknown_keys) {
  if (std::find(unknown_keys.begin(), unknown_keys.end(), key) != unknown_keys.end()) return;
  if (key.empty())
    report("config: line %u: a line without a key, ignored\n", line);
  else if (key.find('\n') != std::string::npos)
    report("config: line %u: unknown key %s, ignored (a line without '=' runs into the key "
           "after it)\n",
           line, shown(key).c_str());
  else
    report("config: line %u: unknown key %s, ignored\n", line, shown(key).c_str());
  unknown_keys.push_back(key);
}

// What the settings must be together, once the whole file is read.
bool complete(const server_config& config, const std::array<bool, setting_count>& seen) {
  for (std::size_t i = 0; i < setting_count; ++i) {
    if (settings[i].rules.required && !seen[i]) {
      trace("\nConfiguration error: %s is not set\nExiting...\n", settings[i].key);
      return false;
    }
  }
  if (!valid_port(config.port_text)) {
    trace("\nConfiguration error: PORT_NO must be a port number from 1 to 65535, not \"%s\"\n"
          "Exiting...\n",
          shown(config.port_text).c_str());
    return false;
  }
  // Set, it must be an address: an empty or misspelt one would listen somewhere else than
  // meant, or everywhere.
  if (seen[bind_address_row] && !base::parse_ip(config.bind_address.c_str())) {
    trace("\nConfiguration error: BIND_ADDRESS must be an IPv4 address in dotted-decimal form "
          "or an IPv6 address, not \"%s\"\nExiting...\n",
          shown(config.bind_address).c_str());
    return false;
  }
  for (const auto& [key, text] : {std::pair{"PENALTY_EXEMPT", &config.penalty_exempt},
                                  std::pair{"PROXY_FROM", &config.proxy_from}}) {
    if (const auto listed = parse_prefix_list(*text); !listed) {
      trace("\nConfiguration error: %s must list addresses or prefixes "
            "(192.0.2.10, 10.0.0.0/8, 2001:db8::/32), not \"%s\"\nExiting...\n",
            key, shown(listed.failure().entry).c_str());
      return false;
    }
  }
  if (!config.http_port_text.empty() && !valid_port(config.http_port_text)) {
    trace("\nConfiguration error: HTTP_PORT must be a port number from 1 to 65535, not \"%s\"\n"
          "Exiting...\n",
          shown(config.http_port_text).c_str());
    return false;
  }
  if (config.tls_cert.empty() != config.tls_key.empty()) {
    trace("\nConfiguration error: %s is set without %s\nExiting...\n",
          config.tls_cert.empty() ? "TLS_KEY" : "TLS_CERT",
          config.tls_cert.empty() ? "TLS_CERT" : "TLS_KEY");
    return false;
  }
  return true;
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
  std::array<bool, setting_count> seen{};
  std::string key;
  std::vector<std::string> unknown_keys;
  // The line the entry being read is on: every entry ends with a line of its own, and a
  // key that ran over lines moves it on by as many.
  unsigned line = 0;
  for (int c = std::getc(f); c != EOF; c = std::getc(f)) {
    ++line;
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
      refuse_too_long("the key", key.c_str(), config_key_capacity);
      return std::nullopt;
    }
    if (status == key_status::end_of_file) {
      trace(".....Line Ignored.....");
      break;
    }
    line += static_cast<unsigned>(std::count(key.begin(), key.end(), '\n'));
    if (const std::optional<std::size_t> known = find_setting(key)) {
      if (!take_value(f, settings[*known], config)) return std::nullopt;
      seen[*known] = true;
    } else {
      skip_line(f);
      trace(".....Line Ignored.....");
      note_unknown_key(key, line, unknown_keys);
    }
  }
  file.reset();
  trace("\n\nFinished with the Configuation File !!\n\n");
  if (!complete(config, seen)) return std::nullopt;
  return config;
}

}  // namespace fsrv::server
