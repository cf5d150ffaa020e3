#include "server/password_file.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "base/hmac_sha256.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "server/output.h"
#include "server/password_match.h"

namespace fsrv::server {

namespace {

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
  std::uint64_t after_first = 0;
  for (std::optional<char> b = file.next(); b; ) {
    if (const std::optional<char> right = take_byte(line, *b, user_name, password, spending))
      return {check_status::found, *right, 0, after_first};
    b = file.next();
    if (b) ++after_first;
  }
  if (file.error() != 0) return {check_status::read_failed, 0, file.error(), after_first};
  return {check_status::no_match, 0, 0, after_first};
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

// The fingerprint of one user's lines being taken: a line is folded into the MAC once its
// user name field is known to be the user's, from its first byte to its newline.
class user_lines {
 public:
  user_lines(std::string_view user_name, base::hmac_sha256 mac)
      : user_name_(user_name), mac_(std::move(mac)) {}

  // false when the MAC fails.
  bool take(char b) {
    if (field_ == 0 && b != ' ' && b != '\n') {
      name_.append(b);
    } else if (field_ == 0 && b == ' ') {
      // The line is the user's from here on: its start is folded in now, the rest as it comes.
      ours_ = !name_.too_long && same_text(name_.text(), user_name_, plain_field_capacity);
      if (ours_ && (!mac_.update(name_.text().data(), name_.size) || !mac_.update(" ", 1))) return false;
    } else if (ours_ && !mac_.update(&b, 1)) {
      return false;
    }
    if (field_ == 1 && b != ' ' && b != '\n') password_.append(b);
    if (field_ == 2 && !right_ && b != '\n') right_ = b;
    if (b == ' ' && field_ < 3) ++field_;
    if (b == '\n') end_line();
    return true;
  }

  // The fingerprint once the file has ended; nullopt when no line of the user's grants.
  std::optional<base::sha256_digest> finish() {
    end_line();
    std::optional<base::sha256_digest> fingerprint = mac_.finish();
    if (!grants_) return std::nullopt;
    return fingerprint;
  }

 private:
  void end_line() {
    grants_ = grants_ || (ours_ && !password_.too_long && right_ && *right_ != '\0');
    field_ = 0;
    name_ = {};
    password_ = {};
    ours_ = false;
    right_.reset();
  }

  std::string_view user_name_;
  base::hmac_sha256 mac_;
  int field_ = 0;  // as line_state's
  line_field<plain_field_capacity> name_;
  password_field password_;
  bool ours_ = false;
  std::optional<char> right_;
  bool grants_ = false;
};

}  // namespace

std::optional<base::sha256_digest> fingerprint_user(std::string_view user_name,
                                                    const std::string& password_file,
                                                    std::span<const unsigned char> key) {
  std::optional<base::hmac_sha256> mac = base::hmac_sha256::start(key);
  if (!mac) return std::nullopt;
  const opened_password_file opened = open_password_file(password_file);
  if (!opened.fd) return std::nullopt;
  user_lines lines(user_name, std::move(*mac));
  byte_reader file(opened.fd.get());
  for (std::optional<char> b = file.next(); b; b = file.next())
    if (!lines.take(*b)) return std::nullopt;
  if (file.error() != 0) return std::nullopt;
  return lines.finish();
}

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
  // One write for the newlines of the whole file; a file of millions of bytes is traced
  // in pieces.
  constexpr std::size_t piece = 4096;
  static const std::string newlines(piece, '\n');
  for (std::uint64_t left = check.bytes_after_first; left > 0;) {
    const std::size_t n = left < piece ? static_cast<std::size_t>(left) : piece;
    trace("%.*s", static_cast<int>(n), newlines.data());
    left -= n;
  }
  switch (check.status) {
    case check_status::no_answer:
      trace("\nNo answer from the login checker...\n");
      if (check.error != 0) report_error("login checker", check.error);
      return;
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

}  // namespace fsrv::server
