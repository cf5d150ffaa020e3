#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/file_service.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

using namespace std::string_literals;

TEST(ServerSpine, StartUpTraceIsExact) {
  running_server server("", 15001, "PORT_NO=15001\nPASSWORD_FILE=passwd\n");
  EXPECT_EQ(server.trace(),
            "\nReading the Configuation File...\n\n"
            ".....Port No = 15001.....\n.....Password_File = passwd.....\n"
            "\n\nFinished with the Configuation File !!\n\n"
            "\n\nThe socket was created\nBinding Socket\nListen on the Socket...\n"
            "Waiting for a new conection....\n");
}

TEST(ServerSpine, QuitClosesWithoutAReplyEvenBeforeLogin) {
  running_server server;
  base::unique_fd c = server.connect();
  ASSERT_TRUE(send_bytes(c.get(), quit_request));
  EXPECT_EQ(recv_until_close(c.get()), "");
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "Accept - accepting a new connection....\n"
                            "The Client 127.0.0.1 is connected...\n"
                            "server - before recv \n"
                            "Message recieved: q<EOC>\n"
                            "Waiting for a new conection....\n"));
}

TEST(ServerSpine, MalformedQuitIsRefusedAndTheConnectionStays) {
  running_server server;
  base::unique_fd c = server.connect();
  // Each ends with "<EOC>" and its NUL, where a request other than 'u' and 'p' ends.
  for (const std::string& bad : {"q<EOC>x<EOC>\0"s, "q\0<EOC>\0"s, "q <EOC>\0"s}) {
    ASSERT_TRUE(send_bytes(c.get(), bad));
    EXPECT_EQ(recv_exact(c.get(), 6), err_reply);
  }
  EXPECT_NE(server.trace().find("Invalid Command Sequence....\n"), std::string::npos);
  ASSERT_TRUE(send_bytes(c.get(), quit_request));
  EXPECT_TRUE(peer_closed(c.get()));
}

// A request ends as soon as it is whole or can no longer become well formed, and is then
// judged as its command says: a malformed one is refused at once, one whose letter has
// no command is traced and gets no reply, and part of one waits for the rest.
TEST(ServerSpine, RequestsEndAsSoonAsTheyCannotGrow) {
  running_server server(file_service_passwd);
  write_text(server.served("a"), "a");
  const std::string read_a = file_request('r', "a");
  const std::string a_stream = stream_of("a");
  const std::string err(err_reply);
  const std::string invalid = "Invalid Command Sequence....\n";
  std::string upper_u = user_request("alice");
  upper_u[0] = 'U';
  struct request_case {
    const char* label;
    bool log_in_first;
    std::vector<std::string> parts;  // every part but the last must wait for the rest
    std::string reply;               // what the last part brings
    std::string message;             // as "Message recieved: " shows it
    std::string handled;             // the handler's trace
  };
  const request_case cases[] = {
      {"l and its NUL", true, {"l\0"s}, err, "l", invalid},
      {"q and its NUL", true, {"q\0"s}, err, "q", invalid},
      {"q<EOC and its NUL", false, {"q<EOC\0"s}, err, "q<EOC", invalid},
      {"q<EOC>x and its NUL", false, {"q<EOC>x\0"s}, err, "q<EOC>x", invalid},
      {"l<EOC>, a space and its NUL", true, {"l<EOC> \0"s}, err, "l<EOC> ", invalid},
      {"r with another token after the name", true, {"r s50\0<EOX>\0"s}, err, "r s50",
       "\n2 - s\n\n3 - 5\n\n4 - 0\n"},
      {"w with another token after the name", true, {"w new3\0<EOX>\0"s}, err, "w new3",
       "..entering case w..\n"},
      {"r without its last NUL", true, {"r a\0<EOC>"s}, a_stream, "r a", "\n2 - a\n"},
      {"s and its NUL", true, {"s\0"s}, "", "s", ""},
      {"x alone", false, {"x"s}, "", "x", ""},
      {"U for u", false, {upper_u}, "", "U alice", ""},
      {"a NUL byte", true, {"\0"s}, "", "", ""},
      {"bytes past ASCII", true, {"\xff\xfe"s}, "", "\\xff\\xfe", ""},
      {"r cut after its name", true, {"r a"s, "\0<EOC>\0"s}, a_stream, "r a", "\n2 - a\n"},
      {"r cut in its <EOC>", true, {"r a\0<EO"s, "C>\0"s}, a_stream, "r a", "\n2 - a\n"},
      {"q cut before its NUL", false, {"q<E"s, "OC>x\0"s}, err, "q<EOC>x", invalid},
      {"u in two parts", false, {user_request("alice").substr(0, 20), user_request("alice").substr(20)},
       std::string(suc_reply), "u alice", ""},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.label);
    unique_fd conn = c.log_in_first ? logged_in(server) : server.connect();
    const std::size_t before = server.trace().size();
    for (std::size_t i = 0; i + 1 < c.parts.size(); ++i) {
      ASSERT_TRUE(send_bytes(conn.get(), c.parts[i]));
      EXPECT_TRUE(nothing_arrives(conn.get(), 100ms));
    }
    ASSERT_TRUE(send_bytes(conn.get(), c.parts.back()));
    EXPECT_EQ(recv_exact(conn.get(), c.reply.size()), c.reply);
    // Waits until the request is served; only then may the next one go out, or it could
    // join a request that ends with the bytes received.
    EXPECT_EQ(handler_trace(server, before), c.handled);
    EXPECT_NE(server.trace().find("Message recieved: " + c.message + "\n", before),
              std::string::npos) << server.trace().substr(before);
    if (c.log_in_first) {
      ASSERT_TRUE(send_bytes(conn.get(), read_a));
      EXPECT_EQ(recv_exact(conn.get(), a_stream.size()), a_stream);
    }
    EXPECT_TRUE(nothing_arrives(conn.get(), 50ms));
    ASSERT_TRUE(send_bytes(conn.get(), quit_request));
    EXPECT_TRUE(peer_closed(conn.get()));
  }
  // "q<EOC>" without its NUL is a quit as it stands.
  unique_fd conn = server.connect();
  ASSERT_TRUE(send_bytes(conn.get(), "q<EOC>"));
  EXPECT_TRUE(peer_closed(conn.get()));
}

// A request is what the protocol frames, whatever the receives bring, at most 1024 bytes.
struct framing_case {
  const char* label;
  std::vector<std::string> sends;  // each sent alone, a pause between them
  std::string replies;             // everything the server answers
  bool closes;                     // the server then closes; otherwise it is still in step
};

TEST(ServerSpine, RequestsAreFramedWhateverTheReceivesBring) {
  running_server server("alice pw s\n");
  write_text(server.served("a"), "a");
  const std::string read_a = file_request('r', "a");
  const std::string a_stream = std::string(suc_reply) + "a" + std::string(marker_bytes);
  std::vector<std::string> one_by_one;
  for (const char b : read_a) one_by_one.emplace_back(1, b);
  const std::string long_list = "l" + std::string(1016, 'x');  // with "<EOC>\0": 1024 bytes
  const framing_case cases[] = {
      {"two requests in one send", {read_a + read_a}, a_stream + a_stream, false},
      {"a request cut inside its <EOC>", {"r a\0<EO"s, "C>\0"s}, a_stream, false},
      {"a request sent byte by byte", one_by_one, a_stream, false},
      {"a request and a quit in one send", {read_a + std::string(quit_request)}, a_stream, true},
      {"1024 bytes in two parts, the next request with the second",
       {long_list, "<EOC>\0"s + read_a}, std::string(err_reply) + a_stream, false},
      {"a request longer than 1024 bytes", {"l" + std::string(1100, 'x')},
       std::string(err_reply), true},
  };
  for (const framing_case& c : cases) {
    SCOPED_TRACE(c.label);
    base::unique_fd conn = server.connect();
    ASSERT_TRUE(log_in(conn.get(), "alice", "pw"));
    for (const std::string& part : c.sends) {
      ASSERT_TRUE(send_bytes(conn.get(), part));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(recv_exact(conn.get(), c.replies.size()), c.replies);
    if (c.closes) {
      EXPECT_TRUE(peer_closed(conn.get()));
      continue;
    }
    EXPECT_TRUE(nothing_arrives(conn.get(), 100ms));
    ASSERT_TRUE(send_bytes(conn.get(), read_a));
    EXPECT_EQ(recv_exact(conn.get(), a_stream.size()), a_stream);
    ASSERT_TRUE(send_bytes(conn.get(), quit_request));
    EXPECT_TRUE(peer_closed(conn.get()));
  }
  EXPECT_NE(server.trace().find("\nClosing the connection: a request longer than 1024 bytes\n"),
            std::string::npos);
}

// The wait for the rest of a request counts against the login limit like the wait for its
// first byte: half a request is no way to hold a connection.
TEST(ServerSpine, HalfARequestIsHeldToTheLoginLimit) {
  running_server server("", 15001, "PORT_NO=15001\nPASSWORD_FILE=passwd\nLOGIN_TIMEOUT=1\n");
  base::unique_fd c = server.connect();
  ASSERT_TRUE(send_bytes(c.get(), user_request("alice").substr(0, 20)));
  EXPECT_EQ(recv_until_close(c.get(), 3000ms), "");
  EXPECT_NE(server.trace().find("\nClosing the connection: not logged in within 1 seconds\n"),
            std::string::npos)
      << server.trace();
}

// A peer's bytes reach the trace escaped, so that no peer writes a line or a terminal
// control of its own there; printable text stays as it is.
TEST(ServerSpine, PeerBytesAreTracedEscaped) {
  running_server server("alice pw s\n");
  write_text(server.served("x\x1b[2Jy\n"), "");
  struct escape_case {
    const char* label;
    bool log_in_first;
    std::string request;
    std::size_t reply_size;
    std::vector<std::string> traced;  // in the trace of the request
    std::string raw;                  // never in it
  };
  const escape_case cases[] = {
      {"a user name that forges a special user's login",
       false, user_request("x\nAccess Right for the User - s\n"), 6,
       {"Message recieved: u x\\nAccess Right for the User - s\\n\n"},
       "\nAccess Right for the User - s\n"},
      {"control bytes in a name to read", true, file_request('r', "a\x1b[2J\rb"), 6,
       {"Message recieved: r a\\x1b[2J\\rb\n", "\n3 - \\x1b\n", "\n7 - \\r\n",
        "\nError while opening file - a\\x1b[2J\\rb in read_file\n"},
       "\x1b"},
      {"a backslash is doubled", true, file_request('r', "a\\x1b"), 6,
       {"\n3 - \\\\\n", "\nError while opening file - a\\\\x1b in read_file\n"},
       "file - a\\x1b in"},
      {"UTF-8 text as it is, each byte of it alone escaped", true,
       file_request('r', "\xc3\xa9-utf8.txt"), 6,
       {"Message recieved: r \xc3\xa9-utf8.txt\n", "\n2 - \\xc3\n", "\n3 - \\xa9\n",
        "file - \xc3\xa9-utf8.txt in"},
       "\n2 - \xc3"},
      {"C1 controls and bytes that are not UTF-8", true,
       file_request('r', "a\xc2\x9b" "31m\xff\xc3(\xed\xa0\x80\xe2\x82"), 6,
       {"file - a\\xc2\\x9b31m\\xff\\xc3(\\xed\\xa0\\x80\\xe2\\x82 in"}, "\x9b"},
      {"a name to write", true, file_request('w', "no/\x07" "dir"), 6,
       {"\nRefused - no/\\x07dir has a control character in its name\n"}, "\x07"},
      {"a letter without a handler", false, "\x1b[31mred<EOC>\0"s, 0,
       {"Message recieved: \\x1b[31mred<EOC>\n"}, "\x1b"},
      {"a name in the listing", true, std::string(list_request), 6,
       {"x\\x1b[2Jy\\n\n"}, "\x1b"},
  };
  for (const escape_case& c : cases) {
    SCOPED_TRACE(c.label);
    base::unique_fd conn = server.connect();
    if (c.log_in_first) {
      ASSERT_TRUE(log_in(conn.get(), "alice", "pw"));
    }
    const std::size_t before = server.trace().size();
    ASSERT_TRUE(send_bytes(conn.get(), c.request));
    EXPECT_EQ(recv_exact(conn.get(), c.reply_size).size(), c.reply_size);
    // A request without a reply takes what has come: the quit waits until it is served.
    handler_trace(server, before);
    ASSERT_TRUE(send_bytes(conn.get(), quit_request));
    EXPECT_TRUE(peer_closed(conn.get()));  // the trace of the quit is written by now
    const std::string trace = server.trace().substr(before);
    for (const std::string& text : c.traced)
      EXPECT_NE(trace.find(text), std::string::npos) << text << " in\n" << trace;
    EXPECT_EQ(trace.find(c.raw), std::string::npos) << trace;
  }
}

TEST(ServerSpine, SecondClientIsServedOnlyAfterTheFirstQuits) {
  running_server server;
  base::unique_fd first = server.connect();
  base::unique_fd second = server.connect();  // waits in the listen queue
  ASSERT_TRUE(send_bytes(second.get(), "q<EOC>x<EOC>\0"s));
  EXPECT_TRUE(nothing_arrives(second.get(), 300ms));
  ASSERT_TRUE(send_bytes(first.get(), quit_request));
  EXPECT_TRUE(peer_closed(first.get()));
  EXPECT_EQ(recv_exact(second.get(), 6), err_reply);
}

TEST(ServerSpine, ClientThatResetsMidRequestDoesNotEndTheServer) {
  running_server server;
  {
    base::unique_fd c = server.connect();
    ASSERT_TRUE(send_bytes(c.get(), "u al"));
    close_with_reset(c);
  }
  {
    base::unique_fd c = server.connect();  // connects, then vanishes without a byte
  }
  base::unique_fd c = server.connect();
  ASSERT_TRUE(send_bytes(c.get(), "q<EOC>x<EOC>\0"s));
  EXPECT_EQ(recv_exact(c.get(), 6), err_reply);
  EXPECT_TRUE(server.process().running());
  EXPECT_NE(server.trace().find("Recv on client failed.....breaking out\n"), std::string::npos);
}

TEST(ServerSpine, RestartedServerBindsAtOnce) {
  temp_dir spare;
  std::optional<running_server> server(std::in_place);
  {
    base::unique_fd c = server->connect();
    ASSERT_TRUE(send_bytes(c.get(), quit_request));
    EXPECT_TRUE(peer_closed(c.get()));
  }
  server.reset();  // the closed connection lingers in TIME_WAIT on the server's side
  running_server again;
  EXPECT_NE(again.trace().find("Binding Socket\n"), std::string::npos) << again.trace();
}

TEST(ServerSpine, BindFailureEndsWith255) {
  running_server first;
  running_server second("", 15001, {}, server_start::exit);  // same port
  EXPECT_EQ(second.process().wait_exit(5000ms), std::optional<int>(255));
  EXPECT_FALSE(second.ready());
  EXPECT_NE(second.trace().find("\nBinding Failed...\n"), std::string::npos);
  EXPECT_EQ(second.errors(), "bind: port 15001: Address already in use\n");
}

// A server that a test expects to listen and that ends instead fails the test there and
// then, with what it traced and wrote on its error output.
TEST(ServerSpine, AServerThatEndsInsteadOfListeningFailsTheTestWithItsOutput) {
  running_server first;
  EXPECT_NONFATAL_FAILURE(running_server second,
                          "it ended with status 255)\ntrace:\n\nReading the Configuation");
  EXPECT_NONFATAL_FAILURE(running_server second,
                          "Binding Failed...\n\nerror output:\nbind: port 15001: Address already in use\n");
}

TEST(ServerSpine, MissingConfigEndsWith255) {
  temp_dir dir;
  child_process server({server_binary()}, dir.path().string(), dir / "out", dir / "err");
  EXPECT_EQ(server.wait_exit(5000ms), std::optional<int>(255));
  EXPECT_EQ(read_text(dir / "out"),
            "\nReading the Configuation File...\n\n\nNo Configuation File found !!\nExiting...\n");
}

TEST(ServerSpine, StartsWithStandardInputClosed) {
  // Descriptor 0 then goes to the listening socket, which is valid.
  temp_dir dir;
  write_text(dir / "config", "PORT_NO=15001\nPASSWORD_FILE=passwd\n");
  write_text(dir / "passwd", "");
  const std::string script = "exec 0<&- " + server_binary() + " >" + (dir / "trace") + " 2>&1";
  child_process server({"/bin/sh", "-c", script}, dir.path().string(), dir / "out", dir / "err");
  ASSERT_TRUE(wait_for_text(dir / "trace", "Waiting for a new conection....\n", server));
  base::unique_fd c = connect_loopback(15001);
  ASSERT_TRUE(send_bytes(c.get(), quit_request));
  EXPECT_TRUE(peer_closed(c.get()));
  EXPECT_TRUE(wait_for_text(dir / "trace", "Message recieved: q<EOC>\nWaiting for a new conection....\n"));
}

}  // namespace

}  // namespace fsrv::test
