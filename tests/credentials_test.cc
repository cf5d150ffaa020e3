// The HTTP front end's accounts: Basic credentials taken from an Authorization field, the
// key that signs session cookies, and the cookies themselves, which hold while their
// signature, their expiry and the user's password-file line hold.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/checker_channel.h"
#include "server/config.h"
#include "server/http/credentials.h"
#include "server/login_checker.h"
#include "server/served_tree.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::string_literals;
namespace http = server::http;
namespace fs = std::filesystem;

namespace {

// A constant time passed to every signing and checking call, so that expiry does not depend on
// when the tests run.
constexpr std::int64_t now = 1'800'000'000;
// As long as a user name may be: the tables take 29 characters and refuse this name with one more
// n.
const std::string name29(29, 'n');

// A null path asks for a key that comes from no file. Two calls are expected to give two different
// keys, which AnotherKeysCookieIsRefused depends on.
http::cookie_key random_key() {
  base::result<http::cookie_key> key = http::load_cookie_key(nullptr);
  EXPECT_TRUE(key);
  return std::move(*key);
}

// Byte i is seed + i, cut to eight bits, so fingerprint(7) starts 7, 8, 9. Different seeds differ
// in every byte, and the same seed gives an equal value to compare a claim with.
server::line_fingerprint fingerprint(unsigned char seed) {
  server::line_fingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<unsigned char>(seed + i);
  return fp;
}

// The field a client sends for text: its canonical base64, by OpenSSL.
std::string basic(std::string_view text) {
  // Four characters for every three bytes begun, and one for the NUL that EVP_EncodeBlock writes
  // after them. For "a:bc", 4 bytes, that is (4 + 2) / 3 * 4 + 1 = 9.
  std::string out((text.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // The count returned leaves out the closing NUL, so the resize drops it: 9 becomes 8 for "a:bc".
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// A key file of content with mode, in dir.
std::string key_file(const temp_dir& dir, std::string_view content, mode_t mode) {
  // The name is the same on each call, so a second key file in one directory replaces the first.
  const std::string path = dir / "cookie.key";
  write_text(path, content);
  // Set explicitly after the write, so the umask has no say in the bits a test asks for.
  EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  return path;
}

// Exactly the shortest key accepted; 31 bytes are refused below.
const std::string key_bytes(32, 'k');

}  // namespace

// The fields the tables below build are the ones clients send.
TEST(ParseBasic, TheTestsFieldsAreWhatClientsSend) {
  // The three texts are 12, 4 and 5 bytes long, which leaves 0, 1 and 2 bytes over after whole
  // groups of three and so gives no, two and one padding characters. Literal answers keep the
  // tables from resting on an unchecked helper.
  EXPECT_EQ(basic("alice:secret"), "Basic YWxpY2U6c2VjcmV0");
  EXPECT_EQ(basic("a:bc"), "Basic YTpiYw==");
  EXPECT_EQ(basic("a:bcd"), "Basic YTpiY2Q=");
}

// Both halves are compared in full, so a stray byte at the end of a password fails as surely as a
// wrong one.
TEST(ParseBasic, TakesTheUserAndPasswordOfEveryWellFormedField) {
  struct good_case {
    const char* name;
    std::string value;
    std::string user;
    std::string password;
  };
  // The first colon ends the user and later ones belong to the password: "alice:a:b:" gives
  // "alice" and "a:b:". An empty password is a value here, while an empty user is refused in the
  // next table.
  const good_case cases[] = {
      {"no padding", "Basic YWxpY2U6c2VjcmV0", "alice", "secret"},
      // EVP_DecodeBlock counts padding as zero bytes: none may stay in the password.
      {"two padding bytes", basic("a:bc"), "a", "bc"},
      {"one padding byte", basic("a:bcd"), "a", "bcd"},
      {"the scheme in any case", "bAsIc YWxpY2U6c2VjcmV0", "alice", "secret"},
      {"several spaces after the scheme", "Basic   YWxpY2U6c2VjcmV0", "alice", "secret"},
      {"colons in the password", basic("alice:a:b:"), "alice", "a:b:"},
      {"an empty password", basic("alice:"), "alice", ""},
      {"UTF-8 bytes", basic("j\xc3\xb6rg:p\xc3\xa4ss"), "j\xc3\xb6rg", "p\xc3\xa4ss"},
      {"both at the longest a login holds", basic(name29 + ":" + std::string(29, 'p')), name29,
       std::string(29, 'p')},
  };
  for (const good_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<http::basic_credentials> got = http::parse_basic(c.value);
    // Stops the test before an empty result is read.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->user, c.user);
    EXPECT_EQ(got->password, c.password);
  }
}

// Spaces and newlines are refused in either half because a password-file line, as in "alice secret
// s", uses them to part its fields and end itself.
TEST(ParseBasic, RefusesEveryOtherField) {
  // Most rows break one rule of an otherwise good field. "YTpiYw==" is a:bc; x in place of w sets
  // one of the four bits that padding leaves unused, so it would decode to the same bytes by a
  // second spelling. The URL-safe row comes to "YT-_", a whole group of four, so only its alphabet
  // is wrong. Texts with a NUL need the s suffix to keep what follows it, and "\x01" stands apart
  // from "ce" because c and e are hex digits too.
  const std::pair<const char*, std::string> cases[] = {
      {"another scheme", "Bearer YWxpY2U6c2VjcmV0"},
      {"the scheme alone", "Basic"},
      {"the scheme and a space", "Basic "},
      {"no space after the scheme", "BasicYWxpY2U6c2VjcmV0"},
      {"a tab after the scheme", "Basic\tYWxpY2U6c2VjcmV0"},
      {"a longer scheme name", "Basicx YWxpY2U6c2VjcmV0"},
      {"no colon", basic("alicesecret")},
      {"padding left off", "Basic YTpiYw"},
      {"one padding byte of two", "Basic YTpiYw="},
      {"too much padding", "Basic YTpiY2Q=="},
      {"padding inside", "Basic YTpi=2Q="},
      {"bits past the end set", "Basic YTpiYx=="},
      {"a character outside base64", "Basic YWxpY2U6c2Vj*mV0"},
      {"the URL-safe alphabet", "Basic " + basic("a:\xfb\xff").substr(6, 2) + "-_"},
      {"a space inside", "Basic YWxp Y2U6c2VjcmV0"},
      {"a space after", "Basic YWxpY2U6c2VjcmV0 "},
      {"a newline after", "Basic YWxpY2U6c2VjcmV0\n"},
      {"a second token", "Basic YWxpY2U6c2VjcmV0 YWxp"},
      {"an empty user", basic(":secret")},
      {"a space in the user", basic("al ice:secret")},
      {"a space in the password", basic("alice:sec ret")},
      {"a newline in the user", basic("al\nice:secret")},
      {"a newline in the password", basic("alice:secret\nbob x s")},
      {"a NUL in the password", basic("alice:sec\0ret"s)},
      {"a NUL in the user", basic("alice\0:secret"s)},
      {"a tab in the password", basic("alice:sec\tret")},
      {"a control byte in the user", basic("ali\x01" "ce:secret")},
      {"DEL in the password", basic("alice:secret\x7f")},
      {"a user past the longest", basic(name29 + "n:secret")},
      {"a password past the longest", basic("alice:" + std::string(30, 'p'))},
      {"a 64 KiB field", "Basic " + std::string(64 * 1024, 'A')},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(http::parse_basic(value));
  }
}

// Names and rights with bytes above 0x7f show that the value is encoded and not copied raw into
// the cookie.
TEST(SessionCookie, RoundTripsInCookieSafeCharacters) {
  const http::cookie_key key = random_key();
  // The right is a single byte of any value: '\xff' must come back as it went in, though it could
  // not stand in a cookie itself.
  const std::pair<std::string, char> holders[] = {{"a", 's'}, {"alice", 'u'}, {"j\xc3\xb6rg", '\xff'}, {name29, 's'}};
  for (const auto& [user, right] : holders) {
    SCOPED_TRACE(user);
    const std::string value = http::make_session_cookie(key, user, now + 3600, fingerprint(7), right);
    ASSERT_FALSE(value.empty());
    // RFC 6265's cookie-octet: no space, DQUOTE, comma, semicolon, backslash or control byte.
    for (const char c : value) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_TRUE(b > 0x20 && b < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\') << value;
    }
    // The user is not passed in: the claim read from the cookie is what names the user, the
    // expiry, the fingerprint and the right.
    const std::optional<http::cookie_claim> claim = http::verify_session_cookie(key, value, now);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->user, user);
    EXPECT_EQ(claim->expires_at, now + 3600);
    EXPECT_EQ(claim->fp, fingerprint(7));
    EXPECT_EQ(claim->right, right);
  }
  // Made without a right, a cookie grants none.
  const std::string plain = http::make_session_cookie(key, "alice", now + 3600, fingerprint(7));
  // '\0' is how a claim says that it carries no right.
  EXPECT_EQ(http::verify_session_cookie(key, plain, now)->right, '\0');
}

// Whatever a client changes, the cookie no longer holds: every character of it, in turn,
// replaced by every other base64 character.
TEST(SessionCookie, AnyChangedCharacterIsRefused) {
  const http::cookie_key key = random_key();
  const std::string value = http::make_session_cookie(key, "alice", now + 3600, fingerprint(1), 'u');
  // The untouched value must hold first, or the refusals below would prove nothing.
  ASSERT_TRUE(http::verify_session_cookie(key, value, now));
  // The 64 digits and the padding character. Some replacements may alter only bits that base64
  // leaves unused in a last character; these too must be refused, although the decoded bytes could
  // be the same.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (std::size_t i = 0; i < value.size(); ++i)
    for (const char c : alphabet) {
      // Putting back the same character gives the original cookie, which holds.
      if (c == value[i]) continue;
      std::string changed = value;
      changed[i] = c;
      EXPECT_FALSE(http::verify_session_cookie(key, changed, now)) << i << " " << c;
    }
  // The loop above keeps the length, so these cases change it. Base64 works in groups of four
  // characters, so cutting or adding four leaves the grouping as it was, and the refusal cannot
  // rest on a broken group alone.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"cut by four characters", value.substr(0, value.size() - 4)},
      {"four characters more", value + "AAAA"},
      {"two cookies in one", value + value},
      {"a space before", " " + value},
  };
  for (const auto& [name, changed] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(http::verify_session_cookie(key, changed, now));
  }
}

// The cookie holds under the key that signed it, which shows that the key alone causes the
// refusal.
TEST(SessionCookie, AnotherKeysCookieIsRefused) {
  const http::cookie_key ours = random_key();
  const http::cookie_key theirs = random_key();
  const std::string value = http::make_session_cookie(theirs, "alice", now + 3600, fingerprint(1));
  EXPECT_TRUE(http::verify_session_cookie(theirs, value, now));
  EXPECT_FALSE(http::verify_session_cookie(ours, value, now));
  // The key given to the login checker for password lines differs along with the signing key.
  EXPECT_NE(ours.fingerprint_key(), theirs.fingerprint_key());
}

// The expiry is the first moment at which the cookie is refused: made to expire at now, it holds
// at now - 1 and not at now.
TEST(SessionCookie, HoldsUntilItsExpiryAndNoLonger) {
  const http::cookie_key key = random_key();
  const std::string value = http::make_session_cookie(key, "alice", now, fingerprint(1));
  EXPECT_TRUE(http::verify_session_cookie(key, value, now - 1));
  EXPECT_FALSE(http::verify_session_cookie(key, value, now));
  EXPECT_FALSE(http::verify_session_cookie(key, value, now + 1));
  // An expiry before the epoch has to count as past; taken as unsigned, -1 would lie in the far
  // future.
  const std::string past = http::make_session_cookie(key, "alice", -1, fingerprint(1));
  EXPECT_FALSE(http::verify_session_cookie(key, past, now));
}

// No cookie is made for a user that no Basic field could name either.
TEST(SessionCookie, NoneForAUserNoLoginHas) {
  const http::cookie_key key = random_key();
  // The s suffix keeps the whole of "al\0ice", six characters, where a plain literal would end at
  // the NUL. An empty string reports the refusal, and verifying an empty cookie fails as well.
  for (const std::string& user : {""s, "al ice"s, "al\nice"s, "al\0ice"s, name29 + "n"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(http::make_session_cookie(key, user, now + 3600, fingerprint(1)), "");
  }
}

// Servers given the same key file accept each other's cookies and agree on the
// fingerprints of password lines; another file's key does neither.
TEST(CookieKey, ServersOfOneKeyFileAgree) {
  temp_dir dir;
  const std::string path = key_file(dir, key_bytes, 0600);
  base::result<http::cookie_key> one = http::load_cookie_key(path.c_str());
  // A second load of the same path stands for a second server; the two keys share nothing but the
  // file's content.
  base::result<http::cookie_key> two = http::load_cookie_key(path.c_str());
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  const std::string value = http::make_session_cookie(*one, "alice", now + 60, fingerprint(3));
  EXPECT_TRUE(http::verify_session_cookie(*two, value, now));
  EXPECT_EQ(one->fingerprint_key(), two->fingerprint_key());
  // This overwrites the file that the first two keys came from. They were loaded before, so the
  // comparisons below still set old content against new.
  const std::string other = key_file(dir, std::string(32, 'K'), 0600);
  base::result<http::cookie_key> three = http::load_cookie_key(other.c_str());
  ASSERT_TRUE(three);
  EXPECT_FALSE(http::verify_session_cookie(*three, value, now));
  EXPECT_NE(one->fingerprint_key(), three->fingerprint_key());
}

// Two rules are tested apart: a length from 32 to 4096 bytes, and permissions that keep others
// out. Rows about length use 0600 and rows about permissions use a good key, so each reason has
// one cause.
TEST(CookieKey, RefusesAKeyFileThatCannotBeTrustedAndSaysWhy) {
  struct refusal {
    const char* name;
    std::string content;
    mode_t mode;
    std::string reason;  // a part of the reason
  };
  // Files made here belong to the effective user, so running as root is what makes them owned by
  // root.
  const bool root_owned = ::geteuid() == 0;
  const refusal cases[] = {
      {"one byte too short", std::string(31, 'k'), 0600, "too short: 31 bytes, at least 32"},
      {"empty", "", 0600, "too short: 0 bytes"},
      {"one byte too long", std::string(4097, 'k'), 0600, "longer than 4096 bytes"},
      {"readable by others", key_bytes, 0604, "permissions 0604 are too open"},
      {"writable by its group", key_bytes, 0620, "permissions 0620 are too open"},
      {"readable by all", key_bytes, 0644, "permissions 0644 are too open"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    // Each case has a fresh directory, so no content or mode is left over from the one before.
    const std::string path = key_file(dir, c.content, c.mode);
    const base::result<http::cookie_key> key = http::load_cookie_key(path.c_str());
    ASSERT_FALSE(key);
    EXPECT_NE(key.failure().reason.find(c.reason), std::string::npos) << key.failure().reason;
  }
  // Readable by its group only when root owns it, as a TLS key may be.
  temp_dir dir;
  const std::string group_readable = key_file(dir, key_bytes, 0640);
  // The outcome depends on who runs the tests: 0640 is accepted for root's file and refused for
  // another owner's.
  EXPECT_EQ(static_cast<bool>(http::load_cookie_key(group_readable.c_str())), root_owned);
  // The longest and the shortest are taken.
  EXPECT_TRUE(http::load_cookie_key(key_file(dir, std::string(4096, 'k'), 0400).c_str()));
  EXPECT_TRUE(http::load_cookie_key(key_file(dir, key_bytes, 0600).c_str()));
}

// The failed open is reported by the name of the call and its errno; a file of the wrong kind
// opens and is refused with a reason in words.
TEST(CookieKey, RefusesWhatIsNoKeyFile) {
  temp_dir dir;
  const base::result<http::cookie_key> missing = http::load_cookie_key((dir / "none").c_str());
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.failure().call, "open");
  EXPECT_EQ(missing.failure().code, ENOENT);
  fs::create_directory(dir / "directory");
  ::chmod((dir / "directory").c_str(), 0700);
  // Like the directory's 0700, this mode is closed to group and others, so the kind of file is the
  // cause of refusal and not its permissions.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO opens without a writer and is refused: the start never hangs on it.
  for (const char* name : {"directory", "fifo"}) {
    SCOPED_TRACE(name);
    const base::result<http::cookie_key> key = http::load_cookie_key((dir / name).c_str());
    ASSERT_FALSE(key);
    EXPECT_EQ(key.failure().reason, "not a regular file");
  }
}

// A server given a key file it cannot trust does not start, and says which and why; the
// same server given a good one starts.
TEST(CookieKey, TheServerStartsOnlyWithAKeyFileItCanUse) {
  // Each fragment starts with a newline, so the message must begin a line of the trace. The first
  // also runs on to "Exiting...", which shows that nothing is logged between the reason and the
  // end.
  const std::pair<const char*, std::string> cases[] = {
      {"missing", "\nHTTP_COOKIE_KEY_FILE none.key: open: No such file or directory\nExiting...\n"},
      {"short.key", "\nHTTP_COOKIE_KEY_FILE short.key: too short: 5 bytes, at least 32"},
      {"open.key", "\nHTTP_COOKIE_KEY_FILE open.key: permissions 0644 are too open"},
  };
  for (const auto& [name, trace_fragment] : cases) {
    SCOPED_TRACE(name);
    const temp_dir served;
    write_text(served / "short.key", "short");
    ::chmod((served / "short.key").c_str(), 0600);
    // A key of good length with an open mode, beside a short one with a closed mode: each file has
    // one thing wrong.
    write_text(served / "open.key", key_bytes);
    ::chmod((served / "open.key").c_str(), 0644);
    // The first case is labelled "missing" but configures none.key, which is not created; the
    // other labels are the file names themselves.
    const std::string file = std::string(name) == "missing" ? "none.key" : name;
    write_text(served / "config", "PORT_NO=15001\nPASSWORD_FILE=passwd\nHTTP_COOKIE_KEY_FILE=" + file + "\n");
    write_text(served / "passwd", "alice secret s\n");
    const temp_dir logs;
    child_process server({server_binary()}, served.path().string(), logs / "trace", logs / "errors");
    // A server that accepted the key would go on running, so the wait has a limit of five seconds.
    EXPECT_EQ(server.wait_exit(std::chrono::milliseconds(5000)), 255);
    const std::string trace = read_text(logs / "trace");
    EXPECT_NE(trace.find(trace_fragment), std::string::npos) << trace;
  }
  const temp_dir keys;
  const std::string path = key_file(keys, key_bytes, 0600);
  // The port and password settings match the refused ones, so only the key file can explain the
  // different outcome.
  const running_server good("alice secret s\n", 15001,
                            "PORT_NO=15001\nPASSWORD_FILE=passwd\nHTTP_COOKIE_KEY_FILE=" + path + "\n");
  EXPECT_TRUE(good.ready());
}

// The key file is never served: whoever read it could sign any cookie.
TEST(CookieKey, TheKeyFileIsAProtectedFileOfTheTree) {
  temp_dir dir;
  const std::string path = key_file(dir, key_bytes, 0600);
  server::served_tree tree;
  tree.root.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(tree.root);
  server::server_config config;
  // Given relative to the tree's root, as the check receives the root's descriptor and not its
  // path.
  config.http_cookie_key_file = "cookie.key";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The check is handed the file's stat and no name, so the key file has to be recognised whatever
  // path led to it.
  EXPECT_TRUE(server::is_protected_file(tree, config, st));
}

// The rule the front end applies, through the real login checker: a cookie holds while its
// signature does and the fingerprint of the user's lines now is the one it carries.
TEST(SessionCookie, StopsHoldingWhenTheUsersLineChangesOrGoes) {
  temp_dir dir;
  const std::string passwd = dir / "passwd";
  write_text(passwd, "alice secret s\nbob hunter2 u\n");
  const http::cookie_key key = random_key();
  std::optional<server::login_checker> checker =
      server::login_checker::start({passwd, 0, 1, key.fingerprint_key()});
  ASSERT_TRUE(checker);
  server::channel_checker channel(checker->open_channel(), 5000);
  const std::optional<server::line_fingerprint> at_login = channel.line_fingerprint_of("alice");
  ASSERT_TRUE(at_login);
  // Made once from the line as it is at login; the rows below change the file and leave this
  // cookie alone.
  const std::string value = http::make_session_cookie(key, "alice", now + 3600, *at_login);
  // The signature is checked before the claim's user name is used. A user with no line has no
  // fingerprint, which counts as not holding.
  const auto holds = [&] {
    const std::optional<http::cookie_claim> claim = http::verify_session_cookie(key, value, now);
    if (!claim) return false;
    const std::optional<server::line_fingerprint> current = channel.line_fingerprint_of(claim->user);
    return current && *current == claim->fp;
  };
  // The rows run in order over one file and one running checker. The fifth restores the line and
  // the cookie holds again, so the answer follows the present content and not the history of
  // changes.
  const std::pair<const char*, std::string> files[] = {
      {"as at login", "alice secret s\nbob hunter2 u\n"},
      {"another user's line changed", "alice secret s\nbob other u\n"},
      {"the password changed", "alice changed s\nbob hunter2 u\n"},
      {"the right changed", "alice secret u\nbob hunter2 u\n"},
      {"the line as at login again", "alice secret s\nbob hunter2 u\n"},
      {"the account gone", "bob hunter2 u\n"},
  };
  // Matched to the rows by index, so a row added above needs its answer at the same place here.
  const bool expected[] = {true, true, false, false, true, false};
  for (std::size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i].first);
    // The checker is not restarted, so each answer has to come from the file as it stands now.
    write_text(passwd, files[i].second);
    EXPECT_EQ(holds(), expected[i]);
  }
}

}  // namespace fsrv::test
