/*
 * Gathers a user name and a password for the login, each from the first source that has it: what
 * the caller passed, then the environment, then a prompt if may_ask allows one. gather_credentials
 * settles and checks the name first, since the password prompt shows it. Passwords travel in a
 * secret, whose moves copy the text and wipe the source, and the buffers they were read into are
 * wiped too. A failure comes back as a credentials_problem, and nothing further is asked for.
 */
#include "client/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/io.h"
#include "base/unique_fd.h"
#include "client/input.h"
#include "client/output.h"
#include "protocol/requests.h"

namespace fsrv::client {

namespace {

constexpr std::size_t room = protocol::max_login_text + 1;

// A variable's value, nullopt when it is unset or empty.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

// Why a user name or password cannot be sent, or nullopt when it can.
std::optional<std::string> login_text_fault(const char* what, std::string_view text) {
  // The limit itself is allowed, one more is not. Empty text passes here; read_password_file turns
  // an empty line away itself.
  if (text.size() > protocol::max_login_text)
    return std::string(what) + " is longer than " + std::to_string(protocol::max_login_text) +
           " characters";
  if (text.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL byte";
  return std::nullopt;
}

credentials_problem problem(std::string message) { return {std::move(message)}; }

// Why a missing user name or password was not asked for.
constexpr const char* not_asked = " (standard input is not a terminal, so none is asked for)";

base::result<std::string, credentials_problem> find_user(const std::optional<std::string>& option,
                                                         bool may_ask) {
  if (option) return *option;
  if (const std::optional<std::string_view> from_environment = variable("FSRV_USER"))
    return std::string(*from_environment);
  if (!may_ask)
    return problem(std::string("no user name: give --user NAME or set FSRV_USER") + not_asked);
  tell("User name: ");
  const typed line = read_line();
  if (!line) return problem("no user name: the input ended");
  return *line;
}

base::result<secret, credentials_problem> find_password(const std::string& user,
                                                        const std::optional<std::string>& file,
                                                        bool may_ask) {
  if (file) return read_password_file(*file);
  if (const char* value = std::getenv("FSRV_PASSWORD"); value && *value != '\0') {
    // Copied first, because value points into the environment that is overwritten next; a later
    // call finds no password there.
    secret password(value);
    // Gone from the environment, and from the memory that /proc shows of it.
    explicit_bzero(const_cast<char*>(value), std::strlen(value));
    ::unsetenv("FSRV_PASSWORD");
    return password;
  }
  if (!may_ask)
    return problem(std::string("no password: give --password-file FILE or set FSRV_PASSWORD") +
                   not_asked);
  tell("Password for %s: ", user.c_str());
  typed line = read_secret_line();
  if (!line) return problem("no password: the input ended");
  secret password(*line);
  explicit_bzero(line.text.data(), line.text.size());
  return password;
}

}  // namespace

// Room for the longest password is reserved up front, so assigning one does not reallocate and
// leave an unwiped copy in freed memory.
secret::secret() { text_.reserve(room); }

secret::secret(std::string_view text) : secret() { text_.assign(text); }

// Copies rather than moves the string: a moved std::string may leave its characters behind in the
// source, and this object keeps its own reserved room.
secret::secret(secret&& other) noexcept : secret() {
  text_.assign(other.text_);
  other.wipe();
}

secret& secret::operator=(secret&& other) noexcept {
  // Without this test, assigning to itself would wipe the text before copying it.
  if (this != &other) {
    wipe();
    text_.assign(other.text_);
    other.wipe();
  }
  return *this;
}

void secret::wipe() {
  // Must precede clear(), which sets the size to 0 and would leave nothing to wipe.
  explicit_bzero(text_.data(), text_.size());
  text_.clear();
}

base::result<secret, credentials_problem> read_password_file(const std::string& path) {
  const std::string what = "--password-file " + path + ": ";
  // Not blocked by a FIFO nor taken as a controlling terminal: the checks come first.
  const base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // Saved at once, since building the message may change errno.
    const int error = errno;
    return problem(what + "open: " + std::strerror(error));
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    const int error = errno;
    return problem(what + "fstat: " + std::strerror(error));
  }
  if (!S_ISREG(status.st_mode)) return problem(what + "not a regular file");
  // A bit set for group or others refuses the file: 0640 & 077 is 040, while 0600 and 0400 give 0.
  if ((status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return problem(what + "permissions " + mode +
                   " are too open: it must be readable by its owner only (chmod 600 " + path + ")");
  }
  // The first line, and one byte more to tell a password that is too long.
  char bytes[room + 1];
  std::size_t got = 0;
  // A read may return less than asked, so this goes on until a newline, the end of the file or a
  // full buffer. If the limit were 10, the buffer would take 12 bytes: 10 characters and CR LF.
  while (got < sizeof bytes) {
    const ssize_t n = base::read_some(fd.get(), bytes + got, sizeof bytes - got);
    if (n < 0) {
      const int error = errno;
      explicit_bzero(bytes, sizeof bytes);
      return problem(what + "read: " + std::strerror(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (std::memchr(bytes, '\n', got)) break;
  }
  const std::string_view read(bytes, got);
  const std::size_t newline = read.find('\n');
  std::string_view line = read.substr(0, newline);
  // A file saved with CR LF line ends: the CR goes with the newline, as in the server's
  // config.
  if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  std::optional<std::string> fault = login_text_fault("the password", line);
  if (line.empty() && !fault) fault = "holds no password";
  // line points into bytes, so the copy is made before the wipe; with a fault the secret stays
  // empty.
  secret password(fault ? std::string_view() : line);
  explicit_bzero(bytes, sizeof bytes);
  if (fault) return problem(what + *fault);
  return password;
}

base::result<credentials, credentials_problem> gather_credentials(
    const std::optional<std::string>& user, const std::optional<std::string>& password_file,
    bool may_ask) {
  base::result<std::string, credentials_problem> name = find_user(user, may_ask);
  if (!name) return name.failure();
  if (const std::optional<std::string> fault = login_text_fault("the user name", *name))
    return problem(*fault);
  base::result<secret, credentials_problem> password = find_password(*name, password_file, may_ask);
  if (!password) return password.failure();
  // Needed for passwords from the environment and the prompt; one from a file has passed this
  // check already.
  if (const std::optional<std::string> fault = login_text_fault("the password", password->text()))
    return problem(*fault);
  return credentials{std::move(*name), std::move(*password)};
}

}  // namespace fsrv::client
