// The client's store of a cut download, NAME.part beside the target: it says where it
// came from, is continued only for that file, and becomes the target whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/io.h"
#include "client/part_file.h"
#include "support/harness.h"
#include "support/mounts.h"

namespace fsrv::test {

namespace {

namespace fs = std::filesystem;
using client::part_file;
using client::part_origin;

constexpr part_origin origin{1000, 1'700'000'000'123'456'789};

// Runs body in dir as the working directory, where the client works.
class in_dir {
 public:
  explicit in_dir(const temp_dir& dir) : before_(fs::current_path()) { fs::current_path(dir.path()); }
  ~in_dir() { fs::current_path(before_); }
  in_dir(const in_dir&) = delete;
  in_dir& operator=(const in_dir&) = delete;

 private:
  fs::path before_;
};

void write_into(const part_file& part, std::string_view bytes) {
  ASSERT_TRUE(base::write_all(part.fd(), bytes.data(), bytes.size()));
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A part started, cut (the object goes, as with a client that ends), found again with
// its origin, continued from its size and committed: the target holds every byte, with
// a new file's permission bits, and neither the part nor its origin is left.
TEST(PartFile, ACutPartIsFoundContinuedAndBecomesTheTargetWhole) {
  const temp_dir dir;
  const in_dir here(dir);
  const std::string content = plain_content(1000, 5);
  {
    base::result<part_file> part = part_file::start("f.bin", origin);
    ASSERT_TRUE(part) << std::strerror(part.failure().code);
    write_into(*part, content.substr(0, 300));
  }
  EXPECT_EQ(mode_of("f.bin.part"), 0600u);
  char text[64] = {};
  ASSERT_GT(::getxattr("f.bin.part", client::part_origin_mark, text, sizeof text - 1), 0);
  EXPECT_STREQ(text, "1000 1700000000123456789");
  const std::optional<client::found_part> found = part_file::find("f.bin");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size, 300u);
  EXPECT_EQ(found->origin, origin);
  base::result<part_file> again = part_file::resume("f.bin", origin);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->held(), 300u);
  write_into(*again, content.substr(300));
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(again->commit());
  ::umask(mask);
  EXPECT_EQ(read_text("f.bin"), content);
  EXPECT_EQ(mode_of("f.bin"), 0644u);
  EXPECT_FALSE(fs::exists("f.bin.part"));
  EXPECT_LT(::getxattr("f.bin", client::part_origin_mark, text, sizeof text), 0);
  EXPECT_FALSE(part_file::find("f.bin"));
}

// A part is continued only for the file it came from: nothing there, another size or
// time, a part that does not say, and what is no regular file of that name (a
// directory, a link even to a real part) are refused, and start makes a fresh part in
// place of any of them (a link goes, not what it names).
TEST(PartFile, IsContinuedOnlyForTheFileItCameFrom) {
  struct refusal_case {
    const char* label;
    std::function<void()> make;  // in the working directory, for target f
    int error;
    bool found;  // find sees a part, one that does not say where it came from
  };
  const refusal_case cases[] = {
      {"no part", [] {}, ENOENT, false},
      {"another size",
       [] { ASSERT_TRUE(part_file::start("f", {999, origin.mtime_ns})); }, ESTALE, true},
      {"another time",
       [] { ASSERT_TRUE(part_file::start("f", {origin.size, origin.mtime_ns + 1})); }, ESTALE, true},
      {"a part that does not say",
       [] {
         ASSERT_TRUE(part_file::start("f", origin));
         ASSERT_EQ(::removexattr("f.part", client::part_origin_mark), 0);
       },
       ESTALE, true},
      {"a garbled origin",
       [] {
         ASSERT_TRUE(part_file::start("f", origin));
         ASSERT_EQ(::setxattr("f.part", client::part_origin_mark, "1000 x", 6, 0), 0);
       },
       ESTALE, true},
      {"a directory", [] { fs::create_directory("f.part"); }, ESTALE, false},
      {"a link to a real part",
       [] {
         ASSERT_TRUE(part_file::start("g", origin));
         fs::create_symlink("g.part", "f.part");
       },
       ESTALE, false},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.label);
    const temp_dir dir;
    const in_dir here(dir);
    c.make();
    const base::result<part_file> part = part_file::resume("f", origin);
    ASSERT_FALSE(part);
    EXPECT_EQ(part.failure().code, c.error) << std::strerror(part.failure().code);
    const std::optional<client::found_part> found = part_file::find("f");
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_NE(found->origin, origin);
    }
    if (c.label == std::string_view("a directory")) {
      // It stays, and the download goes without a part, as for what is not ours.
      const base::result<part_file> fresh = part_file::start("f", origin);
      ASSERT_FALSE(fresh);
      EXPECT_EQ(fresh.failure().code, EEXIST) << std::strerror(fresh.failure().code);
      EXPECT_TRUE(fs::is_directory("f.part"));
      continue;
    }
    base::result<part_file> fresh = part_file::start("f", origin);
    ASSERT_TRUE(fresh) << std::strerror(fresh.failure().code);
    EXPECT_EQ(fresh->held(), 0u);
    EXPECT_FALSE(fs::is_symlink("f.part"));
    if (fs::exists("g.part")) {
      EXPECT_TRUE(part_file::resume("g", origin)) << "what the link named stays";
    }
  }
}

// What has the part's name but is not the user's own part (another user's file or link,
// one with another link elsewhere, one the group or others may use) is never taken for
// one: find says it is not ours, resume refuses it without opening it for writing, and
// start (EEXIST: the download goes without a part) and remove leave it as it is.
TEST(PartFile, WhatIsNotTheUsersOwnIsNeverContinuedNorReplaced) {
  struct foreign_case {
    const char* label;
    std::function<void()> plant;  // f.part, in the working directory
  };
  const auto planted = [] {
    ASSERT_TRUE(part_file::start("f", origin));
    write_text("f.part", "theirs");
  };
  const foreign_case cases[] = {
      {"another user's",
       [&] {
         planted();
         ASSERT_EQ(::chown("f.part", 12345, 12345), 0);
       }},
      {"another user's link",
       [] {
         write_text("victim", "the victim's own");
         fs::create_symlink("victim", "f.part");
         ASSERT_EQ(::lchown("f.part", 12345, 12345), 0);
       }},
      {"open to others",
       [&] {
         planted();
         ASSERT_EQ(::chmod("f.part", 0602), 0);
       }},
      {"open to the group",
       [&] {
         planted();
         ASSERT_EQ(::chmod("f.part", 0620), 0);
       }},
      {"linked elsewhere too",
       [&] {
         planted();
         ASSERT_EQ(::link("f.part", "elsewhere"), 0);
       }},
  };
  for (const foreign_case& c : cases) {
    SCOPED_TRACE(c.label);
    const temp_dir dir;
    const in_dir here(dir);
    c.plant();
    struct stat before{};
    ASSERT_EQ(::lstat("f.part", &before), 0);
    const std::optional<client::found_part> found = part_file::find("f");
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->ours);
    EXPECT_FALSE(found->origin);
    const base::result<part_file> resumed = part_file::resume("f", origin);
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.failure().code, ESTALE);
    const base::result<part_file> fresh = part_file::start("f", origin);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.failure().code, EEXIST);
    part_file::remove("f");
    struct stat after{};
    ASSERT_EQ(::lstat("f.part", &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    if (S_ISREG(after.st_mode)) {
      EXPECT_EQ(read_text("f.part"), "theirs");
    } else {
      EXPECT_EQ(read_text("victim"), "the victim's own");
    }
  }
}

// The part lives beside the file a link names, and the commit replaces that file and
// keeps the link; an existing file's permission bits carry over. remove and discard
// take the part away, the old file stays.
TEST(PartFile, LivesBesideTheFileALinkNamesAndKeepsItsPermissionBits) {
  const temp_dir dir;
  const in_dir here(dir);
  fs::create_directory("real");
  write_text("real/t", "old");
  ASSERT_EQ(::chmod("real/t", 0640), 0);
  fs::create_symlink("real/t", "link");
  {
    base::result<part_file> part = part_file::start("link", origin);
    ASSERT_TRUE(part);
    write_into(*part, "new");
  }
  EXPECT_TRUE(fs::exists("real/t.part"));
  EXPECT_FALSE(fs::exists("link.part"));
  part_file::remove("link");
  EXPECT_FALSE(fs::exists("real/t.part"));
  {
    base::result<part_file> part = part_file::start("link", origin);
    ASSERT_TRUE(part);
    write_into(*part, "gone");
    part->discard();
  }
  EXPECT_FALSE(fs::exists("real/t.part"));
  EXPECT_EQ(read_text("real/t"), "old");
  base::result<part_file> part = part_file::start("link", origin);
  ASSERT_TRUE(part);
  write_into(*part, "new");
  ASSERT_TRUE(part->commit());
  EXPECT_TRUE(fs::is_symlink("link"));
  EXPECT_EQ(read_text("link"), "new");
  EXPECT_EQ(mode_of("real/t"), 0640u);
}

// Where the file system keeps no extended attributes a part could not say where it came
// from: none is made, and the download goes without one.
TEST(PartFile, NoneIsMadeWhereFilesHaveNoExtendedAttributes) {
  const temp_dir dir;
  fs::create_directory(dir / "ram");
  const mounted_over ram(dir / "ram", "ramfs");
  if (!ram.ok()) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  const in_dir here(dir);
  const base::result<part_file> part = part_file::start("ram/f", origin);
  ASSERT_FALSE(part);
  EXPECT_EQ(part.failure().code, ENOTSUP);
  EXPECT_FALSE(fs::exists("ram/f.part"));
}

}  // namespace

}  // namespace fsrv::test
