#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

using namespace std::string_literals;

TEST(ServerSpine, StartUpTraceIsExact) {
  running_server server;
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
  for (const std::string& bad : {"q<EOC>x\0"s, "q\0"s, "q <EOC>\0"s}) {
    ASSERT_TRUE(send_bytes(c.get(), bad));
    EXPECT_EQ(recv_exact(c.get(), 6), err_reply);
  }
  EXPECT_NE(server.trace().find("Invalid Command Sequence....\n"), std::string::npos);
  ASSERT_TRUE(send_bytes(c.get(), quit_request));
  EXPECT_TRUE(peer_closed(c.get()));
}

TEST(ServerSpine, UnknownLetterGetsNoReplyAndTheNextRequestIsServed) {
  running_server server;
  base::unique_fd c = server.connect();
  for (const std::string& unknown : {"m<EOC>\0"s, "s\0"s, "\x01\x02"s, "v hello\0"s}) {
    ASSERT_TRUE(send_bytes(c.get(), unknown));
    EXPECT_TRUE(nothing_arrives(c.get(), 200ms));
  }
  ASSERT_TRUE(send_bytes(c.get(), "q<EOC>!\0"s));
  EXPECT_EQ(recv_exact(c.get(), 6), err_reply);
}

TEST(ServerSpine, SecondClientIsServedOnlyAfterTheFirstQuits) {
  running_server server;
  base::unique_fd first = server.connect();
  base::unique_fd second = server.connect();  // waits in the listen queue
  ASSERT_TRUE(send_bytes(second.get(), "q<EOC>x\0"s));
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
    linger reset{1, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  {
    base::unique_fd c = server.connect();  // connects, then vanishes without a byte
  }
  base::unique_fd c = server.connect();
  ASSERT_TRUE(send_bytes(c.get(), "q<EOC>x\0"s));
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
  running_server second;  // same port
  EXPECT_EQ(second.process().wait_exit(5000ms), std::optional<int>(255));
  EXPECT_NE(second.trace().find("\nBinding Failed...\n"), std::string::npos);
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
  ASSERT_TRUE(wait_for_text(dir / "trace", "Waiting for a new conection....\n"));
  base::unique_fd c = connect_loopback(15001);
  ASSERT_TRUE(send_bytes(c.get(), quit_request));
  EXPECT_TRUE(peer_closed(c.get()));
  EXPECT_TRUE(wait_for_text(dir / "trace", "Message recieved: q<EOC>\nWaiting for a new conection....\n"));
}

}  // namespace

}  // namespace fsrv::test
