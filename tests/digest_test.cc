// SHA-256 of memory and of files read beside a transfer: the known digests, and the
// digest of a file as it is sent (read ahead) or written (read behind), whatever the
// size and the pace, equal to the digest of its bytes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_digest.h"
#include "base/io.h"
#include "base/sha256.h"
#include "support/harness.h"

namespace fsrv::test {

namespace {

std::string hex_of(const base::sha256_digest& d) { return base::hex(d).data(); }

std::string digest_text(std::string_view bytes) {
  const std::optional<base::sha256_digest> d =
      base::sha256_of({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return d ? hex_of(*d) : "none";
}

TEST(Sha256, TheKnownDigestsInOnePieceAndInPiecesOfEverySize) {
  struct known {
    std::string input;
    const char* digest;
  };
  const known cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const known& k : cases) {
    SCOPED_TRACE(k.input.substr(0, 16));
    EXPECT_EQ(digest_text(k.input), k.digest);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{4097}}) {
      if (piece == 1 && k.input.size() > 4096) continue;
      std::optional<base::sha256> d = base::sha256::start();
      ASSERT_TRUE(d);
      for (std::size_t at = 0; at < k.input.size(); at += piece)
        ASSERT_TRUE(d->update(k.input.data() + at, std::min(piece, k.input.size() - at)));
      const std::optional<base::sha256_digest> got = d->finish();
      ASSERT_TRUE(got);
      EXPECT_EQ(hex_of(*got), k.digest) << "in pieces of " << piece;
      EXPECT_FALSE(d->finish()) << "a spent digest gives nothing";
    }
  }
}

// How a file is read beside its transfer: all at the end, ahead of a send, or behind a
// writer that is still writing it (in another thread, a piece at a time).
enum class pace { at_finish, ahead_of_send, behind_writer };

struct digest_case {
  const char* label;
  std::size_t size;
  std::size_t already;  // bytes in the file before the writer starts (a resumed part)
  pace how;
};

TEST(FileDigest, EqualsTheDigestOfTheBytesWhateverTheSizeAndThePace) {
  constexpr std::size_t mib = 1024 * 1024;
  const digest_case cases[] = {
      {"empty", 0, 0, pace::at_finish},
      {"one byte", 1, 0, pace::at_finish},
      {"a page less one", 4095, 0, pace::ahead_of_send},
      {"one block", 256 * 1024, 0, pace::ahead_of_send},
      {"one block and a byte", 256 * 1024 + 1, 0, pace::ahead_of_send},
      {"past the lead, at finish", 20 * mib + 13, 0, pace::at_finish},
      {"past the lead, ahead of a send", 20 * mib + 13, 0, pace::ahead_of_send},
      {"behind a writer, small", 1000, 0, pace::behind_writer},
      {"behind a writer", 5 * mib + 7, 0, pace::behind_writer},
      {"behind a writer of a resumed part", 5 * mib + 7, 3 * mib + 5, pace::behind_writer},
      {"a resumed part of all but a byte", 2 * mib, 2 * mib - 1, pace::behind_writer},
  };
  for (const digest_case& c : cases) {
    SCOPED_TRACE(c.label);
    const temp_dir dir;
    const std::string content = plain_content(c.size, static_cast<unsigned>(c.size));
    const std::string path = dir / "file";
    const std::size_t first = c.how == pace::behind_writer ? c.already : c.size;
    write_text(path, content.substr(0, first));
    const unique_fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd);
    base::file_digest digest(fd.get(), c.size);
    if (c.how == pace::ahead_of_send) {
      // The send goes a quarter MiB at a time; the digest may read so far ahead of it.
      for (std::size_t sent = 0; sent < c.size; sent += 256 * 1024)
        digest.allow(sent + base::digest_lead);
    }
    if (c.how == pace::behind_writer) {
      digest.allow(first);
      std::jthread writer([&] {
        for (std::size_t at = first; at < c.size;) {
          const std::size_t n = std::min<std::size_t>(c.size - at, 100 * 1000 + at % 7);
          if (!base::write_all(fd.get(), content.data() + at, n)) return;
          at += n;
          digest.allow(at);
        }
      });
    }
    const base::result<base::sha256_digest, base::digest_error> got = digest.finish();
    ASSERT_TRUE(got) << got.failure().cause.reason;
    EXPECT_EQ(hex_of(*got), digest_text(content));
  }
}

TEST(FileDigest, AFileCutShortOrUnreadableGivesNoDigest) {
  const temp_dir dir;
  const std::string content = plain_content(3 * 1024 * 1024, 7);
  write_text(dir / "file", content);
  {
    const unique_fd fd(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
    base::file_digest digest(fd.get(), content.size() + 1);
    const auto got = digest.finish();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.failure().kind, base::digest_failure::short_file);
  }
  for (const std::size_t size : {std::size_t{10}, content.size()}) {
    const unique_fd fd(::open((dir / "file").c_str(), O_WRONLY | O_CLOEXEC));
    base::file_digest digest(fd.get(), size);
    const auto got = digest.finish();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.failure().kind, base::digest_failure::read_failed);
    EXPECT_EQ(got.failure().cause.code, EBADF);
  }
}

}  // namespace

}  // namespace fsrv::test
