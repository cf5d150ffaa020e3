#include "server/login.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "protocol/dialects.h"
#include "protocol/tokens.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "server/output.h"
#include "server/password_match.h"

namespace fsrv::server {

namespace {

enum class copy_result { copied, kept, too_long };

// A 'u' or 'p' field: nullopt keeps the field as it was. A text over the field's
// capacity is refused, never cut: a cut password would match a shorter one.
copy_result copy_field(char (&field)[field_capacity + 1], std::optional<std::string_view> text) {
  if (!text) return copy_result::kept;
  if (text->size() > field_capacity) return copy_result::too_long;
  std::memset(field, 0, sizeof field);
  text->copy(field, text->size());  // an empty text may have no data pointer at all
  return copy_result::copied;
}

// One field of a password-file line. Bytes past capacity are counted as overflow only.
template <std::size_t Capacity>
struct line_field {
  std::array<char, Capacity + 1> bytes{};  // always NUL-terminated
  std::size_t size = 0;
  bool too_long = false;

  void append(char b) {
    if (size < Capacity) bytes[size++] = b;
    else too_long = true;
  }
  std::string_view text() const { return {bytes.data(), size}; }
};

using password_field = line_field<CRYPT_OUTPUT_SIZE - 1>;

// The line being read. The password field is wide enough for crypt(3) forms; a plain
// password still never matches past plain_field_capacity.
struct line_state {
  int field = 0;  // 0 user name, 1 password, 2 after the second space
  line_field<plain_field_capacity> user_name;
  password_field password;
  bool matches = false;
};

// What the whole check has spent on crypt(3), and the field to spend it on when the
// check finds no line that runs it.
struct crypt_spending {
  bool spent = false;
  std::optional<password_field> first_crypt_field;
};

bool line_matches(const line_state& line, const char* user_name, const char* password,
                  crypt_spending& spending) {
  if (line.user_name.too_long || line.password.too_long) return false;
  const bool crypt_form = takes_crypt(line.password.text());
  if (crypt_form && !spending.first_crypt_field) spending.first_crypt_field = line.password;
  if (!same_text(line.user_name.text(), user_name, plain_field_capacity)) return false;
  spending.spent = spending.spent || crypt_form;
  return password_matches(password, line.password.text());
}

// Takes one byte of the file; engaged with the access right when the check ends on it.
std::optional<char> take_byte(line_state& line, char b, const char* user_name,
                              const char* password, crypt_spending& spending) {
  if (line.field == 0 && b != ' ') line.user_name.append(b);
  if (line.field == 1 && b != ' ') line.password.append(b);
  if (line.field == 2 && line.matches && b != '\n') return b;
  if (b == ' ' && line.field < 3) {
    ++line.field;
    if (line.field == 2) line.matches = line_matches(line, user_name, password, spending);
  }
  if (b == '\n') line = line_state{};
  return std::nullopt;
}

// Hands out a file's bytes one at a time, reading it in blocks.
class byte_reader {
 public:
  explicit byte_reader(int fd) : fd_(fd) {}
  // nullopt at the end of the file or on a read error, which error() then tells.
  std::optional<char> next() {
    if (pos_ == size_) {
      size_ = base::read_some(fd_, block_.data(), block_.size());
      pos_ = 0;
      if (size_ < 0) error_ = errno;
      if (size_ <= 0) return std::nullopt;
    }
    return block_[static_cast<std::size_t>(pos_++)];
  }
  int error() const { return error_; }

 private:
  int fd_;
  std::array<char, 512> block_{};
  ssize_t size_ = 0;
  ssize_t pos_ = 0;
  int error_ = 0;
};

credential_check scan_password_file(int fd, const char* user_name, const char* password,
                                    crypt_spending& spending) {
  byte_reader file(fd);
  line_state line;
  for (std::optional<char> b = file.next(); b; ) {
    if (const std::optional<char> right = take_byte(line, *b, user_name, password, spending))
      return {check_status::found, *right, 0};
    b = file.next();
    if (b) trace("\n");
  }
  if (file.error() != 0) return {check_status::read_failed, 0, file.error()};
  return {check_status::no_match, 0, 0};
}

// The password file opened for a check: a descriptor, or why there is none.
struct opened_password_file {
  base::unique_fd fd;
  check_status status = check_status::found;  // found: fd is open
  int error = 0;
};

opened_password_file open_password_file(const std::string& path) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is refused.
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return {{}, check_status::open_failed, errno};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return {{}, check_status::open_failed, errno};
  if (!S_ISREG(st.st_mode)) return {{}, check_status::not_regular, 0};
  return {std::move(fd), check_status::found, 0};
}

}  // namespace

credential_check verify_user(const char* user_name, const char* password,
                             const std::string& password_file) {
  const opened_password_file opened = open_password_file(password_file);
  if (!opened.fd) return {opened.status, 0, opened.error};
  const base::unique_fd& fd = opened.fd;
  crypt_spending spending;
  const credential_check check = scan_password_file(fd.get(), user_name, password, spending);
  if (check.status != check_status::found && !spending.spent && spending.first_crypt_field)
    spend_crypt(password, spending.first_crypt_field->text());
  return check;
}

void trace_check(const credential_check& check, const std::string& password_file) {
  switch (check.status) {
    case check_status::found:
      trace("\nAccess Right for the User - %c\n", check.right);  // a NUL right as its byte
      return;
    case check_status::open_failed:
      trace("\nOpening of passwd file failed...\n");
      report_error("open", check.error, password_file);
      return;
    case check_status::not_regular:
      trace("\nRefused the passwd file: not a regular file...\n");
      return;
    case check_status::read_failed:
    case check_status::no_match:
      trace(" Read Failed.... ");
      if (check.status == check_status::read_failed) report_error("read", check.error, password_file);
      return;
  }
}

void check_password_file(const std::string& path) {
  const opened_password_file opened = open_password_file(path);
  if (opened.status == check_status::open_failed)
    report_error("open", opened.error, path);
  else if (opened.status == check_status::not_regular)
    report("password file %s: not a regular file; every login fails until it is one\n",
           shown(path).c_str());
}

outcome handle_user(request_state& state, std::optional<std::string_view> name,
                    std::string_view offered) {
  using protocol::reason_code;
  login_record& login = state.login;
  if (login.auth_level != auth_level::none)
    return refused({reason_code::bad_request, "user name out of order"},
                   "Cant supply username at this point....");
  if (copy_field(login.user_name, name) == copy_result::too_long)
    return refused({reason_code::name_too_long,
                    trace_text("user name longer than %zu characters", field_capacity)},
                   trace_text("\nUser name longer than %zu characters....\n", field_capacity));
  // Only an accepted 'u' takes the offer: a refusal before it is a plain "<ERR>", as a
  // server that speaks only the plain protocol would answer. A session keeps what it
  // chose once: a later 'u' comes only after a failed check, within the same session.
  if (const protocol::dialect_row* row = protocol::dialect_offering(offered);
      row && state.server.config.extensions && &state.dialect.row() == &protocol::plain_dialect())
    state.dialect.choose(*row);
  state.conn.send_all(state.dialect.speaks().login_answer());
  login.auth_level = auth_level::user_given;
  return served();
}

outcome handle_password(request_state& state, std::optional<std::string_view> password) {
  login_record& login = state.login;
  using protocol::reason_code;
  if (login.auth_level != auth_level::user_given)
    return refused({reason_code::bad_request, "password out of order"},
                   "Password Mismatch OR Cant supply Password at this point....");
  // Refused like a failed check: the client starts again with 'u'.
  if (copy_field(login.password, password) == copy_result::too_long) {
    login.access_right = 0;
    login.auth_level = auth_level::none;
    return refused({reason_code::login_failed,
                    trace_text("password longer than %zu characters", field_capacity)},
                   trace_text("\nPassword longer than %zu characters....\n", field_capacity));
  }
  trace("\ncalling verify_user....\n");
  const credential_check check =
      verify_user(login.user_name, login.password, state.server.config.password_file);
  explicit_bzero(login.password, sizeof login.password);
  trace_check(check, state.server.config.password_file);
  login.access_right = check.granted();
  if (login.access_right == 0) {
    login.auth_level = auth_level::none;
    ++login.failed_checks;
    // Every failed check waits alike, known user or not, before its "<ERR>": the guesser's
    // next try on this connection comes no sooner.
    outcome failed = refused(reason_code::login_failed, "\nverify_user failed....\n");
    failed.delay = state.server.config.failed_login_delay;
    return failed;
  }
  trace("\nverify_user verified....\n");
  login.auth_level = auth_level::logged_in;
  // Whoever counts the sessions that have not logged in knows before the client does.
  if (state.on_login) (*state.on_login)();
  state.conn.send_all(protocol::token_suc);
  return served();
}

}  // namespace fsrv::server
