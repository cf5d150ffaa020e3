// The client in an extended session, its core run in-process against a scripted file
// service that speaks the extended protocol as our server does, so that every byte it
// sends and every line it prints can be checked: the offer at login, answers read by
// their length, refusals with their reasons, listings in columns, and the end of the
// session on answers the protocol does not have.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/listing_columns.h"
#include "protocol/extended.h"
#include "protocol/sized_stream.h"
#include "support/certs.h"
#include "support/extended_peer.h"
#include "support/fake_services.h"
#include "support/file_service.h"
#include "support/harness.h"
#include "support/mounts.h"
#include "support/process_faults.h"
#include "support/pty_capture.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using protocol::reason_code;

// User name and password lines; the scripted service accepts any.
const std::string login_lines = "someone\nsecret\n";
// The menu of a plain session, and of an extended one, which may verify transfers.
const std::string plain_menu =
    "Menu...\n1. List Directory  \n2. Read file \n3. Write file \n4. Quit \n"
    "\nPlease enter your choice - ";
const std::string menu =
    "Menu...\n1. List Directory  \n2. Read file \n3. Write file \n4. Quit \n"
    "5. Verify transfers - off \n\nPlease enter your choice - ";
const std::string name_prompt = "Please enter the Filename or 'q' to return to the Main Menu:- ";

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

using extended_bytes::marked_content;
using extended_bytes::read_request;
using extended_bytes::success_and_header;
using extended_bytes::u64;
using extended_bytes::write_request;

std::string refusal(reason_code code, std::string text) {
  return protocol::build_refusal({code, std::move(text)});
}

// A whole listing with details as the server sends it after "<SUC>": its frames, the end
// frame and its trailer.
std::string listing_of(const std::vector<protocol::listing_entry>& entries) {
  return test::framed_listing(entries);
}

// The menu's 'l' in an extended session asks for details.
const std::string menu_list_request = extended_bytes::list_request(true);

// Run in the client's child: times shown as in Greenwich.
bool in_utc() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}

// The client offers the extended protocol unless told not to, and goes by the server's
// answer: a plain "<SUC>" keeps the session plain, byte for byte as before; the
// acceptance makes it extended, and the user sees "<SUC>" all the same.
TEST(ClientNegotiation, OffersUnlessToldNotToAndGoesByTheAnswer) {
  struct row {
    const char* name;
    std::vector<std::string> options;
    std::string user_request;    // as the service must receive it
    std::string_view acceptance;  // the service's answer to it
    std::string_view list;       // the 'l' the service must receive
    std::string listing;         // the service's answer to 'l'
    std::string shown;           // what the client shows of the listing
    const std::string& shown_menu;
  };
  const std::time_t time = 86400 * 365;  // Jan  1  1971
  const row rows[] = {
      {"PlainServer", {}, offering_user_request("alice"), suc_reply, list_request,
       std::string(suc_reply) + "a\nb\n" + std::string(marker_bytes), "\na\nb\n", plain_menu},
      {"ExtendedServer", {}, offering_user_request("alice"), ext_token, menu_list_request,
       std::string(suc_reply) + listing_of({{'-', 3, time, "a"}}), "\n- 3 Jan  1  1971 a\n", menu},
      {"PlainProtocolOption", {"--plain-protocol"}, user_request("alice"), suc_reply, list_request,
       std::string(suc_reply) + "a\n" + std::string(marker_bytes), "\na\n", plain_menu},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_announcer announcer;
    fake_service service([&r](peer& p) {
      EXPECT_EQ(p.take(50), r.user_request);
      p.send(r.acceptance);
      EXPECT_EQ(p.take(50), password_request("secret"));
      p.send(suc_reply);
      EXPECT_EQ(p.take(r.list.size()), r.list);
      p.send(r.listing);
      EXPECT_EQ(p.take_until_close(), quit_request);
    });
    client_run client;
    std::vector<std::string> args = r.options;
    args.push_back("127.0.0.1");
    client.start(args, {}, in_utc);
    client.type("alice\nsecret\n1\n\n4\n");
    EXPECT_EQ(client.wait_exit(), 0);
    const std::string out = client.out();
    EXPECT_TRUE(contains(out, "Please enter the UserName - <SUC>\n\n\nPlease enter the Password - <SUC>" +
                                  r.shown_menu))
        << out;
    EXPECT_TRUE(contains(out, r.shown + r.shown_menu)) << out;
  }
}

// The login in an extended session: a refusal of either request shows as its "Refused:"
// line where the plain session shows "<ERR>", and uses up a try; its body is read
// whole, so that the next try is in step (also after the password the client replaces
// with one no account has); a 'u' too long to carry the offer is still answered in the
// extended form, and the session stays extended.
TEST(ClientNegotiation, LoginRefusalsInAnExtendedSessionShowTheirReasons) {
  struct step {
    std::string request;
    std::string reply;
  };
  struct row {
    const char* name;
    std::string typed;
    std::vector<step> script;
    std::string dialogue;  // from the first prompt on
    int status;
  };
  const std::string user_prompt = "\n\nPlease enter the UserName - ";
  const std::string password_prompt = "\n\nPlease enter the Password - ";
  const std::string invalid_try = "\nInvalid UserName or Password !!\n";
  const std::string wrong = refusal(reason_code::login_failed, "wrong user name or password");
  const std::string x45(45, 'x');
  const std::string x48(48, 'x');
  const row rows[] = {
      {"ThreeRefusedTries", "alice\nwrong\nalice\nbob\n" + x48 + "\n",
       {{offering_user_request("alice"), std::string(ext_token)},
        {password_request("wrong"), wrong},
        {offering_user_request("alice"), refusal(reason_code::busy, "server busy")},
        {offering_user_request("bob"), std::string(ext_token)},
        {password_request(" "), wrong}},
       user_prompt + "<SUC>\n" + password_prompt + "Refused: wrong user name or password" +
           invalid_try + user_prompt + "Refused: server busy\n" + invalid_try + user_prompt +
           "<SUC>\n" + password_prompt +
           "\nThe Password is refused: at most 47 characters, no NUL byte !!\n" + invalid_try +
           "Invalid User tries - 3 times...Exiting\n",
       255},
      {"ANameWithoutRoomForTheOffer", "alice\nwrong\n" + x45 + "\nsecret\n1\n\n4\n",
       {{offering_user_request("alice"), std::string(ext_token)},
        {password_request("wrong"), wrong},
        {user_request(x45), std::string(suc_reply)},
        {password_request("secret"), std::string(suc_reply)},
        {menu_list_request, std::string(suc_reply) + listing_of({{'d', 7, 0, "sub"}})}},
       user_prompt + "<SUC>\n" + password_prompt + "Refused: wrong user name or password" +
           invalid_try + user_prompt + "<SUC>\n" + password_prompt + "<SUC>" + menu +
           "\nSending choice - 1\n",
       0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_announcer announcer;
    fake_service service([&r](peer& p) {
      for (const step& s : r.script) {
        ASSERT_EQ(p.take(s.request.size()), s.request);
        p.send(s.reply);
      }
      EXPECT_EQ(p.take_until_close(), quit_request);
    });
    client_run client;
    client.start({"127.0.0.1"}, {}, in_utc);
    client.type(r.typed);
    client.close_input();
    EXPECT_EQ(client.wait_exit(), r.status);
    const std::string out = client.out();
    EXPECT_TRUE(contains(out, r.dialogue)) << out;
    if (r.status == 0) {
      EXPECT_TRUE(contains(out, "\nd 7 Jan  1  1970 sub\n" + menu)) << out;
    }
  }
}

// One session through every command: contents holding the end marker cross byte-exact
// both ways, each in one request with its parameters; each refusal shows as its
// "Refused:" line, at the request (back to the menu) or at the end of the transfer (the
// next name); an upload the server did not store is never reported sent.
TEST(ClientExtended, MovesAnyBytesByTheirLengthAndSaysWhatTheServerSays) {
  client_run client;
  const std::string down = marked_content(300000, 1);
  const std::string up = marked_content(200000, 2);
  write_text(client.local("up"), up);
  write_text(client.local("full"), "xyz");
  write_text(client.local("big"), "too large");
  write_text(client.local("changed"), "the old changed");
  const std::string empty;
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    EXPECT_EQ(p.take(menu_list_request.size()), menu_list_request);
    p.send(std::string(suc_reply) + listing_of({{'-', 5, 0, "<EOF>"}}));
    EXPECT_EQ(p.take(read_request("marked").size()), read_request("marked"));
    p.send(success_and_header(down.size()) + down + std::string(suc_reply));
    EXPECT_EQ(p.take(read_request("empty").size()), read_request("empty"));
    p.send(success_and_header(0) + std::string(suc_reply));
    EXPECT_EQ(p.take(read_request("missing").size()), read_request("missing"));
    p.send(refusal(reason_code::not_found, "no such file: missing"));
    EXPECT_EQ(p.take(read_request("changed").size()), read_request("changed"));
    p.send(success_and_header(5) + "12345" +
           refusal(reason_code::changed, "file changed while sent: changed"));
    EXPECT_EQ(p.take(write_request("up", up.size()).size()), write_request("up", up.size()));
    p.send(std::string(suc_reply) + u64(0));
    EXPECT_TRUE(p.take(up.size()) == up);
    p.send(suc_reply);
    EXPECT_EQ(p.take(write_request("full", 3).size()), write_request("full", 3));
    p.send(std::string(suc_reply) + u64(0));
    EXPECT_EQ(p.take(3), "xyz");
    p.send(refusal(reason_code::no_space, "no space left on the server: full"));
    EXPECT_EQ(p.take(write_request("big", 9).size()), write_request("big", 9));
    p.send(refusal(reason_code::too_large, "file too large: big"));
    EXPECT_EQ(p.take_until_close(), quit_request);
  });
  client.start({"127.0.0.1"}, {}, in_utc);
  // A name that holds "<EOC>" would shift the parameters that follow the request.
  client.type(login_lines +
              "1\n\n2\nmarked empty missing\n2\na<EOC>b changed q\n3\nup full big\n4\n");
  EXPECT_EQ(client.wait_exit(), 0);
  const std::string out = client.out();
  for (const std::string& part :
       {"\n- 5 Jan  1  1970 <EOF>\n"s, "Received File - marked\n"s, "Received File - empty\n"s,
        "Refused: no such file: missing\n" + menu,
        "Error - File name holds <EOC>, not sent...\n"s,
        "Refused: file changed while sent: changed\n" + name_prompt, "Sent File - up\n"s,
        "Refused: no space left on the server: full\n" + name_prompt,
        "Refused: file too large: big\n" + menu})
    EXPECT_TRUE(contains(out, part)) << part << "\n--- in ---\n" << out;
  for (const char* absent : {"Sent File - full", "Sent File - big", "Received File - changed",
                             "Error received", "CASE", "Wrong Choice"})
    EXPECT_FALSE(contains(out, absent)) << absent << "\n--- in ---\n" << out;
  EXPECT_TRUE(read_text(client.local("marked")) == down);
  EXPECT_EQ(read_text(client.local("empty")), "");
  EXPECT_EQ(read_text(client.local("changed")), "the old changed");
  EXPECT_EQ(client.local_names(),
            (std::set<std::string>{"marked", "empty", "changed", "up", "full", "big"}));
}

std::string verified_read_request(std::string_view name) {
  protocol::read_params p;
  p.verify = true;
  const auto params = protocol::build_read_params(p);
  return file_request('r', name) + std::string(params.data(), params.size());
}

// A download cut midway leaves its part, f.part, with what came and the size and time of
// the header in its attribute, and the client says it may be continued; the local file
// stays as it was.
TEST(ClientExtended, ACutDownloadLeavesItsPartSayingWhereItCameFrom) {
  client_run client;
  write_text(client.local("f"), "the old f");
  const std::string content = marked_content(1000, 3);
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    EXPECT_EQ(p.take(read_request("f").size()), read_request("f"));
    p.send(success_and_header(content.size()) + content.substr(0, 400));
  });
  client.start();
  client.type(login_lines + "2\nf\n");
  EXPECT_EQ(client.wait_exit(), 255);
  const std::string out = client.out();
  EXPECT_TRUE(contains(out, "\nf.part holds 400 of 1000 bytes - a download of f again can "
                            "continue it\n"))
      << out;
  EXPECT_EQ(read_text(client.local("f")), "the old f");
  EXPECT_TRUE(read_text(client.local("f.part")) == content.substr(0, 400));
  char origin[64] = {};
  ASSERT_GT(::getxattr(client.local("f.part").c_str(), "user.fsrv.origin", origin, sizeof origin - 1), 0);
  EXPECT_STREQ(origin, "1000 1234567890123456789");
}

// A verified download whose digest is not the one of what came (a byte flipped on the
// way, as this server flips it) is not stored: the old file stays, no part is left, the
// client says so, and the session, once quit, ends with a failure. Verifying is the
// menu's entry 5, turned on; the digest ends the trailer of the download.
TEST(ClientExtended, AVerifiedDownloadWhoseDigestDiffersIsNotStored) {
  client_run client;
  write_text(client.local("f"), "the old f");
  const std::string content = marked_content(300000, 5);
  std::string flipped = content;
  flipped[1234] ^= 0x01;
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    EXPECT_EQ(p.take(verified_read_request("f").size()), verified_read_request("f"));
    p.send(success_and_header(content.size()) + flipped + std::string(suc_reply) +
           sha256_text(content));
    EXPECT_EQ(p.take(verified_read_request("g").size()), verified_read_request("g"));
    p.send(success_and_header(content.size()) + content + std::string(suc_reply) +
           sha256_text(content));
    EXPECT_EQ(p.take_until_close(), quit_request);
  });
  client.start();
  client.type(login_lines + "5\n2\nf g\nq\n4\n");
  EXPECT_EQ(client.wait_exit(), 255);
  const std::string out = client.out();
  const std::string verifying_menu =
      "Menu...\n1. List Directory  \n2. Read file \n3. Write file \n4. Quit \n"
      "5. Verify transfers - on \n\nPlease enter your choice - ";
  EXPECT_TRUE(contains(out, "\nVerify transfers - on\n" + verifying_menu)) << out;
  EXPECT_TRUE(contains(out, "....error verifying file - f - its SHA-256 digest is not the "
                            "server's - not stored, the old file stays....\n"))
      << out;
  EXPECT_FALSE(contains(out, "Received File - f\n")) << out;
  EXPECT_TRUE(contains(out, "Received File - g\n")) << out;
  EXPECT_EQ(read_text(client.local("f")), "the old f");
  EXPECT_TRUE(read_text(client.local("g")) == content);
  EXPECT_EQ(client.local_names(), (std::set<std::string>{"f", "g"}));
}

// A refusal's text reaches the terminal as it may show it, in one line; an empty one
// shows its reason's phrase.
TEST(ClientExtended, ShowsARefusalsTextAsATerminalMayShowIt) {
  struct row {
    reason_code code;
    std::string text;
    std::string shown;
  };
  const std::vector<row> rows = {
      {reason_code::not_found, "no such file: report.pdf", "no such file: report.pdf"},
      {reason_code::permission, "\x1b]0;PWNED\a\x1b[2Jx", "?]0;PWNED??[2Jx"},
      {reason_code::internal, "two\nlines\r", "two?lines?"},
      {reason_code::outside, "caf\xc3\xa9 \xc2\x9b \xff", "caf\xc3\xa9 ? ?"},
      {reason_code::busy, "", "server busy"},
      {reason_code::changed, std::string(255, 'x'), std::string(255, 'x')},
  };
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    for (const row& r : rows) {
      EXPECT_EQ(p.take(menu_list_request.size()), menu_list_request);
      p.send(refusal(r.code, r.text));
    }
    EXPECT_EQ(p.take_until_close(), quit_request);
  });
  client_run client;
  client.start();
  std::string typed = login_lines;
  for (std::size_t i = 0; i < rows.size(); ++i) typed += "1\n";
  client.type(typed + "4\n");
  EXPECT_EQ(client.wait_exit(), 0);
  const std::string out = client.out();
  std::size_t at = 0;
  for (const row& r : rows) {
    const std::string line = "Refused: " + r.shown + "\n" + menu;
    at = out.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n--- not next in ---\n" << out;
  }
}

// Answers the protocol does not have end the session at once: the client says what was
// wrong, closes the connection without a quit request (nothing after it could be read in
// step) and ends with status 255, with no local file made.
struct malformed_case {
  const char* name;
  std::string typed;  // after the login
  void (*serve)(peer& p);
  std::string says;
};

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.name; }

void listing_answer(peer& p, const std::string& answer) {
  EXPECT_EQ(p.take(menu_list_request.size()), menu_list_request);
  p.send(answer);
}

void download_answer(peer& p, const std::string& answer) {
  EXPECT_EQ(p.take(read_request("f").size()), read_request("f"));
  p.send(answer);
}

void upload_answer(peer& p, const std::string& answer) {
  EXPECT_EQ(p.take(write_request("up", 3).size()), write_request("up", 3));
  p.send(answer);
}

const malformed_case malformed_cases[] = {
    {"RefusalWithAnUnknownReason", "1\n", [](peer& p) { listing_answer(p, "<ERR>\0\xc8\x03" "abc"s); },
     "a refusal with the reason code 200, which names no reason"},
    {"RefusalWithReasonZero", "1\n", [](peer& p) { listing_answer(p, "<ERR>\0\0\0"s); },
     "a refusal with the reason code 0, which names no reason"},
    {"NeitherSuccessNorRefusal", "1\n", [](peer& p) { listing_answer(p, std::string(marker_bytes)); },
     "an answer that is neither <SUC> nor <ERR>: <EOF>?"},
    {"ListingFramePastItsBound", "1\n",
     [](peer& p) { listing_answer(p, std::string(suc_reply) + "\0\1\0\1"s); },
     "a listing frame of 65537 bytes, more than the 65536 a frame may have"},
    {"ListingEntriesThatDoNotFillIt", "1\n",
     [](peer& p) { listing_answer(p, std::string(suc_reply) + test::listing_frame("-abcdef")); },
     "a listing frame whose entries do not fill its 7 bytes"},
    {"HeaderOffsetPastTheSize", "2\nf\n", [](peer& p) { download_answer(p, success_and_header(10, 11)); },
     "a file header whose offset 11 is past its size 10"},
    {"DownloadNotFromTheStart", "2\nf\n",
     [](peer& p) { download_answer(p, success_and_header(10, 4) + "abcdef"); },
     "a download that starts at byte 4, not at 0 as asked"},
    {"TrailerNeitherSuccessNorRefusal", "2\nf\n",
     [](peer& p) { download_answer(p, success_and_header(3) + "abc" + std::string(ext_token)); },
     "an answer that is neither <SUC> nor <ERR>: <XT1>?"},
    {"UploadNotFromTheStart", "3\nup\n",
     [](peer& p) { upload_answer(p, std::string(suc_reply) + u64(1)); },
     "an upload that starts at byte 1, not at 0 as asked"},
    {"UploadAnswerWithAnUnknownReason", "3\nup\n",
     [](peer& p) {
       upload_answer(p, std::string(suc_reply) + u64(0));
       EXPECT_EQ(p.take(3), "abc");
       p.send("<ERR>\0\x63\0"s);
     },
     "a refusal with the reason code 99, which names no reason"},
};

class client_malformed_answer : public testing::TestWithParam<malformed_case> {};

TEST_P(client_malformed_answer, EndsTheSessionWithStatus255) {
  const malformed_case& c = GetParam();
  client_run client;
  write_text(client.local("up"), "abc");
  std::string after;
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    c.serve(p);
    after = p.take_until_close();
  });
  client.start();
  client.type(login_lines + c.typed);  // the input stays open: the client ends on its own
  EXPECT_EQ(client.wait_exit(), 255);
  service.join();
  EXPECT_TRUE(client.out().ends_with("\nThe server's answer is malformed: " + c.says +
                                     "...exiting !!\n"))
      << client.out();
  EXPECT_EQ(after, "");  // no quit request
  EXPECT_EQ(client.local_names(), std::set<std::string>{"up"});
}

INSTANTIATE_TEST_SUITE_P(Client, client_malformed_answer, testing::ValuesIn(malformed_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A malformed answer to the password ends the session saying what was wrong: in the
// menu's closing line, and in a run of commands with --verbose the same line on its error
// output, after the failure.
struct malformed_login_case {
  const char* name;
  std::vector<std::string> args;
  bool menu;  // else a run of commands, its credentials from the environment
  int status;
};

void PrintTo(const malformed_login_case& c, std::ostream* os) { *os << c.name; }

const malformed_login_case malformed_login_cases[] = {
    {"Menu", {"127.0.0.1"}, true, 255},
    {"VerboseCommands", {"--verbose", "127.0.0.1", "ls"}, false, 3},
};

class client_malformed_login : public testing::TestWithParam<malformed_login_case> {};

TEST_P(client_malformed_login, SaysWhatWasWrong) {
  const malformed_login_case& c = GetParam();
  client_run client;
  fake_announcer announcer;
  fake_service service([](peer& p) {
    EXPECT_EQ(p.take(50, 10000ms).substr(0, 1), "u");
    p.send(ext_token);
    EXPECT_EQ(p.take(50, 10000ms).substr(0, 1), "p");
    p.send("<XYZ>\0"s);
    p.take_until_close();
  });
  client.start(c.args, {}, [] {
    return ::setenv("FSRV_USER", "someone", 1) == 0 && ::setenv("FSRV_PASSWORD", "secret", 1) == 0;
  });
  if (c.menu) client.type(login_lines);  // the input stays open: the client ends on its own
  EXPECT_EQ(client.wait_exit(), c.status);
  service.join();
  const std::string said = c.menu ? client.out() : client.err();
  EXPECT_TRUE(said.ends_with("\nThe server's answer is malformed: an answer that is neither "
                             "<SUC> nor <ERR>: <XYZ>?...exiting !!\n"))
      << said;
}

INSTANTIATE_TEST_SUITE_P(Client, client_malformed_login, testing::ValuesIn(malformed_login_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The columns of an extended listing, as ls -l lines them up, and its times.
TEST(ClientListingColumns, LineUpAsLsDoes) {
  in_utc();
  const std::time_t now = 1766664000;  // Thu Dec 25 12:00:00 2025
  const std::int64_t six_months = 31556952 / 2;
  struct time_row {
    std::int64_t mtime;
    std::string shown;
  };
  const time_row times[] = {
      {now, "Dec 25 12:00"},
      {now - 730, "Dec 25 11:47"},
      {now - 12 * 3600 - 600, "Dec 24 23:50"},
      {now - six_months + 1, "Jun 25 21:05"},
      {now - six_months, "Jun 25  2025"},
      {now + 1, "Dec 25  2025"},  // in the future
      {now - 366 * 86400, "Dec 24  2024"},
      {0, "Jan  1  1970"},
      {-1, "Dec 31  1969"},
      {253402300800, "Jan  1 10000"},
      {INT64_MAX, "9223372036854775807"},
  };
  for (const time_row& t : times) EXPECT_EQ(client::listing_time(t.mtime, now), t.shown) << t.mtime;

  const std::vector<protocol::listing_entry> entries = {
      {'-', 5, now - 600, "report.pdf"},
      {'d', 4096, now - 400 * 86400, "sub"},
      {'l', 11, now, "link"},
      {'-', std::uint64_t{5} << 30, 0, "sparse"},
      {'p', 0, now, "pipe"},
      {'-', 1, now, "ctl\x1b[2J\nname\x7f"},
  };
  EXPECT_EQ(client::listing_columns(entries, now),
            "-          5 Dec 25 11:50 report.pdf\n"
            "d       4096 Nov 20  2024 sub\n"
            "l         11 Dec 25 12:00 link\n"
            "- 5368709120 Jan  1  1970 sparse\n"
            "p          0 Dec 25 12:00 pipe\n"
            "-          1 Dec 25 12:00 ctl?[2J?name?\n");
  EXPECT_EQ(client::listing_columns({}, now), "");
}

// Sends the content, but cuts the file halfway first.
protocol::send_result shrinks_halfway(protocol::connection& conn, int fd, std::uint64_t length,
                                      const protocol::send_progress& progress) {
  // The descriptor is read-only: cut the file by its name.
  EXPECT_EQ(::truncate(("/proc/self/fd/" + std::to_string(fd)).c_str(),
                       static_cast<off_t>(length / 2)), 0);
  return protocol::send_file_or_stop(conn, fd, length, progress);
}


// With its size known, a download shows its share and the time left while it runs.
TEST(ClientExtended, ADownloadShowsItsShareAndTheTimeLeft) {
  client_run client;
  const std::string content = marked_content(16 * 20000, 5);
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    EXPECT_EQ(p.take(read_request("slow").size()), read_request("slow"));
    p.send(success_and_header(content.size()));
    // Over a second and a half, so that the progress line shows.
    for (std::size_t at = 0; at < content.size(); at += 20000) {
      p.send(content.substr(at, 20000));
      std::this_thread::sleep_for(100ms);
    }
    p.send(suc_reply);
    EXPECT_EQ(p.take_until_close(), quit_request);
  });
  pty_capture tty;
  client.start({"127.0.0.1"}, tty.path());
  client.type(login_lines + "2\nslow\nq\n4\n");
  EXPECT_EQ(client.wait_exit(), 0);
  EXPECT_TRUE(contains(client.out(), "Received File - slow\n")) << client.out();
  EXPECT_TRUE(read_text(client.local("slow")) == content);
  const std::string progress = tty.text();
  EXPECT_TRUE(contains(progress, "%  ")) << progress;
  EXPECT_TRUE(contains(progress, " of 312 KiB  ")) << progress;
  EXPECT_TRUE(contains(progress, " left\033[K")) << progress;
  EXPECT_TRUE(contains(progress, "\r\033[K")) << progress;
}

// ---- The client against the real server ----

// The real server, once plain and once over TLS, speaking the extended protocol unless
// its config says otherwise.
enum class transport { plain, tls };

class ClientWithExtendedServer : public testing::TestWithParam<transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok() && pki.issue("server", "127.0.0.1")) << read_text(keys / "openssl.err");
  }
  bool tls() const { return GetParam() == transport::tls; }
  std::string config(std::string_view more = {}) const {
    std::string c = "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n";
    if (tls()) c += pki.settings("server");
    return c + std::string(more);
  }
  std::vector<std::string> client_args(std::vector<std::string> options = {}) const {
    if (tls()) options.insert(options.end(), {"--cacert", pki.ca()});
    options.push_back("127.0.0.1");
    return options;
  }
  temp_dir keys;
  test_pki pki{keys};
};

const std::string extended_trace = "Extended protocol with 127.0.0.1\n";

// Each side speaks the extended protocol only when both are willing: our server with
// EXTENSIONS=0, and our client with --plain-protocol (the server then sees no offer,
// which it would take), keep the session plain.
TEST_P(ClientWithExtendedServer, NegotiatesTheExtensionOnlyWhenBothSidesAreWilling) {
  struct row {
    const char* name;
    std::string config;
    std::vector<std::string> options;
    bool extended;
  };
  const row rows[] = {
      {"BothWilling", "", {}, true},
      {"ServerTurnedOff", "EXTENSIONS=0\n", {}, false},
      {"PlainProtocolOption", "", {"--plain-protocol"}, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    running_server server(file_service_passwd, 15001, config(r.config));
    write_text(server.served("f"), "abc");
    fake_announcer announcer;
    client_run client;
    client.start(client_args(r.options));
    client.type("alice\nsecret\n1\n\n2\nf\nq\n4\n");
    EXPECT_EQ(client.wait_exit(), 0) << client.out();
    const std::string out = client.out();
    EXPECT_TRUE(contains(out, "Received File - f\n")) << out;
    EXPECT_EQ(read_text(client.local("f")), "abc");
    // The plain listing's names, the plain download's end trace.
    EXPECT_EQ(contains(out, "\nf\n"), !r.extended) << out;
    EXPECT_EQ(contains(out, "CASE\n"), !r.extended) << out;
    EXPECT_EQ(contains(out, " 3 "), r.extended) << out;
    EXPECT_TRUE(wait_for_text(server.trace_path(), "Message recieved: q<EOC>\n")) << server.trace();
    EXPECT_EQ(contains(server.trace(), extended_trace), r.extended) << server.trace();
  }
}

// Each reason the server gives a request the client can make reaches the user as its
// "Refused:" line, and the menu goes on.
TEST_P(ClientWithExtendedServer, EveryRefusalReachesTheUserAsItsRefusedLine) {
  running_server server(file_service_passwd, 15001, config("MAX_UPLOAD_SIZE=1000\n"));
  make_awkward_tree(server);
  write_text(server.served(".b.part-0123456789ab"), "half an upload");
  struct row {
    const char* user;  // alice may upload, bob may not
    std::string typed;
    std::string line;
  };
  const std::string name30 = name29 + "n";
  const std::vector<row> rows = {
      {"alice", "2\nmissing\n", "Refused: no such file: missing"},
      {"alice", "2\nsub\n", "Refused: not a regular file: sub"},
      {"alice", "2\npipe\n", "Refused: not a regular file: pipe"},
      {"alice", "2\n../outside.txt\n", "Refused: outside the served directory: ../outside.txt"},
      {"alice", "2\nout\n", "Refused: outside the served directory: out"},
      {"alice", "2\npasswd\n", "Refused: protected file: passwd"},
      {"alice", "3\nconfig\n", "Refused: protected file: config"},
      {"alice", "2\n" + name30 + "\n", "Refused: name too long: " + name30},
      {"alice", "2\n.b.part-0123456789ab\n", "Refused: invalid name: .b.part-0123456789ab"},
      {"alice", "3\nbig\n", "Refused: file too large: big"},
      {"alice", "3\nnodir/x\n", "Refused: no such file: nodir/x"},
      {"bob", "3\nx\n", "Refused: only special users may upload"},
  };
  for (const char* user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    client_run client;
    write_text(client.local("config"), "a config of mine");
    write_text(client.local("big"), std::string(1001, 'b'));
    write_text(client.local("x"), "x");
    fs::create_directory(client.local("nodir"));
    write_text(client.local("nodir/x"), "x");
    const bool alice = user == std::string("alice");
    // bob first gives a wrong password.
    std::string typed = alice ? "alice\nsecret\n" : "bob\nwrong\nbob\npw\n";
    std::vector<std::string> lines;
    if (!alice) lines.push_back("Refused: wrong user name or password\nInvalid UserName or Password !!\n");
    for (const row& r : rows) {
      if (r.user != std::string(user)) continue;
      typed += r.typed;
      lines.push_back(r.line + "\n" + menu);
    }
    fake_announcer announcer;
    client.start(client_args());
    client.type(typed + "4\n");
    EXPECT_EQ(client.wait_exit(), 0) << client.out();
    const std::string out = client.out();
    std::size_t at = 0;
    for (const std::string& line : lines) {
      at = out.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n--- not next in ---\n" << out;
    }
    EXPECT_FALSE(contains(out, "Sent File") || contains(out, "Received File")) << out;
  }
  EXPECT_EQ(read_text(server.served("config")).find("a config of mine"), std::string::npos);
  EXPECT_FALSE(fs::exists(server.served("big")) || fs::exists(server.served("x")));
}

// The file an upload that fills the server's disk is run with: it fills the disk first,
// as a writer elsewhere on the server would between the check and the content.
std::string disk_filler;  // set before the client starts

protocol::send_result fills_the_disk_first(protocol::connection& conn, int fd, std::uint64_t length,
                                           const protocol::send_progress& progress) {
  write_text(disk_filler, std::string(1 << 20, 'f'));
  return protocol::send_file_or_stop(conn, fd, length, progress);
}

// An upload the server cannot store for want of space, found before a byte moves or as
// the content comes, is refused with its reason and never reported sent.
TEST_P(ClientWithExtendedServer, AnUploadRefusedForDiskFullIsNeverReportedSent) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace to be had";
  // A file system that reserves no room ahead, where an upload's room is only looked at:
  // elsewhere it is reserved, and the filler, not the upload, would run out of it.
  if (!fail_system_call(SYS_fallocate, EOPNOTSUPP)) GTEST_SKIP() << "no seccomp filter to be had";
  running_server server(file_service_passwd, 15001, config());
  fs::create_directory(server.served("small"));
  const small_tmpfs small(server.served("small"));
  ASSERT_TRUE(small.ok());
  write_text(server.served("small/x"), "the old x");
  client_run client;
  fs::create_directory(client.local("small"));
  write_text(client.local("small/big"), marked_content(2 << 20, 7));
  write_text(client.local("small/x"), marked_content(512 << 10, 8));
  disk_filler = server.served("small/filler");
  client.send_sized_uploads_with(fills_the_disk_first);
  fake_announcer announcer;
  client.start(client_args());
  client.type("alice\nsecret\n3\nsmall/big\n3\nsmall/x\nq\n4\n");
  EXPECT_EQ(client.wait_exit(), 0) << client.out();
  const std::string out = client.out();
  EXPECT_TRUE(contains(out, "Refused: no space left on the server: small/big\n" + menu)) << out;
  EXPECT_TRUE(contains(out, "Refused: no space left on the server: small/x\n" + name_prompt)) << out;
  EXPECT_FALSE(contains(out, "Sent File")) << out;
  EXPECT_FALSE(fs::exists(server.served("small/big")));
  EXPECT_EQ(read_text(server.served("small/x")), "the old x");
  EXPECT_TRUE(temporary_files(server.served("")).empty());
}

// A local file that shrinks while it is sent: the announced length never comes whole, so
// the server, which would store whatever length came, discards the upload.
TEST_P(ClientWithExtendedServer, AnUploadWhoseFileShrinksIsNotStored) {
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("report"), "the server's copy");
  client_run client;
  write_text(client.local("report"), marked_content(1 << 20, 9));
  client.send_sized_uploads_with(shrinks_halfway);
  fake_announcer announcer;
  client.start(client_args());
  client.type("alice\nsecret\n3\nreport\n");  // the input stays open
  EXPECT_EQ(client.wait_exit(), 255) << client.out();
  EXPECT_TRUE(client.out().ends_with(
      "\nError - report shrank while it was sent - the upload failed, the server keeps its "
      "copy...\n\nClosing the connection...exiting !!\n"))
      << client.out();
  EXPECT_TRUE(wait_for_text(server.trace_path(), "Upload of report discarded")) << server.trace();
  EXPECT_EQ(read_text(server.served("report")), "the server's copy");
  EXPECT_TRUE(temporary_files(server.served("")).empty());
}

// Sends the content with one byte flipped on the way, as a fault between the disk and the
// server would.
protocol::send_result flips_a_byte(protocol::connection& conn, int fd, std::uint64_t length,
                                   const protocol::send_progress& progress) {
  std::string bytes(length, '\0');
  const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), ::lseek(fd, 0, SEEK_CUR));
  if (n != static_cast<ssize_t>(length)) return {protocol::send_status::read_failed, 0, EIO};
  bytes[length / 2] ^= 0x40;
  if (!conn.send_all(bytes)) return {protocol::send_status::send_failed, 0, errno};
  if (progress) progress(length);
  return {protocol::send_status::ok, length};
}

// A verified upload of which a byte was flipped on the way is refused by the server
// (digest mismatch): its old file stays whole, the client says so, and the session, once
// quit, ends with a failure. Unverified, the same fault would go unseen.
TEST_P(ClientWithExtendedServer, AVerifiedUploadWithAByteFlippedOnTheWayIsNotStored) {
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("report"), "the server's copy");
  client_run client;
  write_text(client.local("report"), marked_content(1 << 20, 11));
  client.send_sized_uploads_with(flips_a_byte);
  fake_announcer announcer;
  client.start(client_args({"--verify"}));
  client.type("alice\nsecret\n3\nreport\nq\n4\n");
  EXPECT_EQ(client.wait_exit(), 255) << client.out();
  const std::string out = client.out();
  EXPECT_TRUE(contains(out, "Refused: digest mismatch: report\n")) << out;
  EXPECT_TRUE(contains(out, "\nError - what the server received of report is not the file (the "
                            "SHA-256 digests differ) - not stored, the server keeps its copy...\n"))
      << out;
  EXPECT_FALSE(contains(out, "Sent File")) << out;
  EXPECT_EQ(read_text(server.served("report")), "the server's copy");
  EXPECT_TRUE(temporary_files(server.served("")).empty());
}

// A part of the served file as the client leaves it: bytes, the user's alone, saying in
// its attribute that it came from that file as it is now.
void make_part_of(const std::string& served, const std::string& part, std::string_view bytes) {
  struct stat st{};
  ASSERT_EQ(::stat(served.c_str(), &st), 0);
  const std::string origin = std::to_string(st.st_size) + " " +
                             std::to_string(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec);
  write_text(part, bytes);
  ASSERT_EQ(::chmod(part.c_str(), 0600), 0);
  ASSERT_EQ(::setxattr(part.c_str(), "user.fsrv.origin", origin.data(), origin.size(), 0), 0);
}

// At the menu a part an earlier download left is asked about: yes continues it from its
// size (verified whole), anything else starts the download again; either way the file
// that arrives is the server's.
TEST_P(ClientWithExtendedServer, TheMenuAsksWhetherToContinueAPart) {
  running_server server(file_service_passwd, 15001, config());
  const std::string content = marked_content(2 << 20, 12);
  write_text(server.served("big"), content);
  for (const char* answer : {"y", "n"}) {
    SCOPED_TRACE(answer);
    client_run client;
    const std::string part = client.local("big.part");
    make_part_of(server.served("big"), part, content.substr(0, 1 << 20));
    fake_announcer announcer;
    client.start(client_args());
    client.type("alice\nsecret\n2\nbig\n"s + answer + "\nq\n4\n");
    EXPECT_EQ(client.wait_exit(), 0) << client.out();
    const std::string out = client.out();
    EXPECT_TRUE(contains(out, "\nbig.part holds 1048576 bytes of an earlier download - continue "
                              "it? (y/n) - "))
        << out;
    EXPECT_EQ(contains(out, "\nContinuing big from byte 1048576\n"), answer[0] == 'y') << out;
    EXPECT_TRUE(contains(out, "Received File - big\n")) << out;
    EXPECT_TRUE(read_text(client.local("big")) == content);
    EXPECT_FALSE(fs::exists(part));
  }
}

// At the menu a part that is not the user's own (here another user's, planted with the
// right size and origin) is not asked about: it is left as it is, never written, and the
// download starts afresh, whole, without it.
TEST_P(ClientWithExtendedServer, TheMenuNeverContinuesAPartThatIsNotTheUsersOwn) {
  running_server server(file_service_passwd, 15001, config());
  const std::string content = marked_content(1 << 20, 13);
  write_text(server.served("big"), content);
  client_run client;
  const std::string part = client.local("big.part");
  const std::string planted = content.substr(0, 1 << 19);
  make_part_of(server.served("big"), part, planted);
  ASSERT_EQ(::chown(part.c_str(), 12345, 12345), 0);
  fake_announcer announcer;
  client.start(client_args());
  client.type("alice\nsecret\n2\nbig\ny\nq\n4\n");
  EXPECT_EQ(client.wait_exit(), 0) << client.out();
  const std::string out = client.out();
  EXPECT_TRUE(contains(out, "\nbig.part is not your own part (another user's, linked elsewhere "
                            "too, or open to others) - it is left as it is, and a cut download "
                            "keeps nothing\n"))
      << out;
  EXPECT_FALSE(contains(out, "continue it? (y/n)")) << out;
  EXPECT_TRUE(contains(out, "Received File - big\n")) << out;
  EXPECT_TRUE(read_text(client.local("big")) == content);
  EXPECT_TRUE(read_text(part) == planted);
  struct stat st{};
  ASSERT_EQ(::stat(part.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 12345u);
}

// A time as the test expects ls to show it, in UTC: "%b %e %H:%M" or "%b %e  %Y".
std::string ls_time(std::time_t t, bool recent) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, recent ? "%b %e %H:%M" : "%b %e  %Y", &tm);
  return text;
}

// The listing's columns for the entries of the served directory: type, size (the widest
// here a sparse file past 4 GiB), time in and past the last six months, and names with a
// control character escaped.
TEST_P(ClientWithExtendedServer, ListsTypesSizesAndTimesInColumns) {
  running_server server(file_service_passwd, 15001, config());
  const std::uint64_t large = (std::uint64_t{4} << 30) + 12345;
  write_text(server.served("sparse"), "");
  fs::resize_file(server.served("sparse"), large);
  write_text(server.served("f"), std::string(123, 'f'));
  fs::create_directory(server.served("d"));
  fs::create_symlink("f", server.served("l"));
  write_text(server.served("ctl\x01name"), "12345");
  const std::time_t now = std::time(nullptr);
  const std::time_t old_time = 1577934000;  // Jan  2  2020
  const std::time_t recent = now - 3600;
  const timespec old_times[2] = {{0, UTIME_OMIT}, {old_time, 0}};
  const timespec recent_times[2] = {{0, UTIME_OMIT}, {recent, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, server.served("f").c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, server.served("sparse").c_str(), old_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, server.served("d").c_str(), recent_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, server.served("l").c_str(), recent_times, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, server.served("ctl\x01name").c_str(), recent_times, 0), 0);
  struct stat d{};
  ASSERT_EQ(::stat(server.served("d").c_str(), &d), 0);
  // The size column as wide as the sparse file's 10 digits.
  auto line = [](char type, std::uint64_t size, const std::string& time, const std::string& name) {
    std::string text = std::to_string(size);
    return std::string(1, type) + " " + std::string(10 - text.size(), ' ') + text + " " + time +
           " " + name + "\n";
  };
  const std::string expected[] = {
      line('-', large, ls_time(old_time, false), "sparse"),
      line('-', 123, ls_time(old_time, false), "f"),
      line('d', static_cast<std::uint64_t>(d.st_size), ls_time(recent, true), "d"),
      line('l', 1, ls_time(recent, true), "l"),
      line('-', 5, ls_time(recent, true), "ctl?name"),
  };
  fake_announcer announcer;
  client_run client;
  client.start(client_args(), {}, in_utc);
  client.type("alice\nsecret\n1\n\n4\n");
  EXPECT_EQ(client.wait_exit(), 0) << client.out();
  const std::string out = client.out();
  for (const std::string& e : expected) EXPECT_TRUE(contains(out, "\n" + e)) << e << "--- in ---\n" << out;
}

// An empty file and a sparse one past 4 GiB, so that no 32-bit count holds its size,
// arrive with their exact sizes: the large one into a FIFO (the client writes into
// what is not a regular file directly), whose reader counts its bytes.
TEST_P(ClientWithExtendedServer, DownloadsEmptyAndLargeSparseFilesWithTheirExactSize) {
  running_server server(file_service_passwd, 15001, config());
  const std::uint64_t large = (std::uint64_t{4} << 30) + 12345;
  write_text(server.served("empty"), "");
  write_text(server.served("sparse"), "");
  fs::resize_file(server.served("sparse"), large);
  client_run client;
  write_text(client.local("empty"), "the old empty");
  ASSERT_EQ(::mkfifo(client.local("sparse").c_str(), 0644), 0);
  // Opened before the client's open for writing, which does not wait for a reader.
  const unique_fd fifo(::open(client.local("sparse").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(fifo);
  // A large pipe: fewer wake-ups for the reader of 4 GiB.
  ::fcntl(fifo.get(), F_SETPIPE_SZ, 1 << 20);
  std::atomic<std::uint64_t> counted{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    bool written = false;  // a writer has come: from then on no writer is the end
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fifo.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) break;
      const ssize_t n = ::read(fifo.get(), buf.data(), buf.size());
      if (n > 0) {
        counted += static_cast<std::uint64_t>(n);
        written = true;
      } else if (n == 0 && written) {
        break;
      }
    }
    ended = true;
  });
  fake_announcer announcer;
  client.start(client_args());
  client.type("alice\nsecret\n2\nempty sparse\nq\n4\n");
  const std::optional<int> status = client.wait_exit(120000ms);
  reader.join();
  EXPECT_EQ(status, 0) << client.out();
  const std::string out = client.out();
  EXPECT_TRUE(contains(out, "Received File - empty\nPlease enter")) << out;
  EXPECT_TRUE(contains(out, "Received File - sparse\nPlease enter")) << out;
  EXPECT_EQ(read_text(client.local("empty")), "");
  EXPECT_TRUE(fs::is_fifo(client.local("sparse")));
  EXPECT_TRUE(ended);
  EXPECT_EQ(counted, large);
}

INSTANTIATE_TEST_SUITE_P(Transport, ClientWithExtendedServer,
                         testing::Values(transport::plain, transport::tls),
                         [](const testing::TestParamInfo<transport>& info) {
                           return info.param == transport::tls ? "TLS" : "Plain";
                         });

}  // namespace

}  // namespace fsrv::test
