#pragma once

#include <sys/stat.h>

#include <dirent.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "server/change_watch.h"
#include "server/handler.h"
#include "server/servable.h"
#include "server/upload_target.h"

// The rules of the served tree, whatever front end a client reaches it by: which file may
// be sent, what it is, and whether it changed while it went. They say why they refuse,
// never how a client is told: each front end words that itself.
namespace fsrv::server {

// A file opened to be sent: its descriptor (blocking reads, at its start), what fstat
// said of it, and whether it was written since watch().
class served_download {
 public:
  served_download(base::unique_fd file, const struct stat& st) : file_(std::move(file)), st_(st) {}
  int fd() const { return file_.get(); }
  std::uint64_t size() const { return static_cast<std::uint64_t>(st_.st_size); }
  std::int64_t mtime_ns() const {
    return static_cast<std::int64_t>(st_.st_mtim.tv_sec) * 1'000'000'000 + st_.st_mtim.tv_nsec;
  }
  // Every write from now on counts as a change.
  void watch() { watch_ = std::make_unique<change_watch>(file_.get(), st_); }
  bool changed() const { return watch_ && watch_->changed(); }

 private:
  base::unique_fd file_;
  struct stat st_{};
  std::unique_ptr<change_watch> watch_;  // a watch stays where it was set
};

struct download_opening {
  std::optional<served_download> file;
  tree_refusal refusal;  // when there is no file
};

// Opens name beneath the served directory as a file that may be served (check_servable).
download_opening open_for_download(const server_context& server, const char* name);

// An upload whose size its client declared ahead of the content.
struct declared_upload {
  std::uint64_t size = 0;
  bool may_resume = false;  // a kept part may be continued: the whole file is verified
};

// Prepares the upload of name beneath the served directory for user (open_upload_target).
// One of a declared size may be kept when it is cut, for its user to resume, and is
// turned away before anything is made when it is larger than MAX_UPLOAD_SIZE or than the
// space left on the file system.
upload_target open_for_upload(const server_context& server, const char* name,
                              const char* user, const std::optional<declared_upload>& declared);

// One file of the served directory as a listing shows it: its type as the first letter
// `ls -l` shows ('?' when it could not be looked at), size and modification time.
struct listed_file {
  std::string_view name;
  char type = '?';
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};

// The entries of a directory as a listing shows them, as the directory yields them: an
// upload in progress is no file of the directory yet. A fresh handle on the directory,
// so that every listing starts at its first entry.
class served_listing {
 public:
  // Everything a listing looks at before its entries is looked at here.
  explicit served_listing(int dir_fd);
  // Why the directory cannot be read, as the trace says it; empty when it can.
  const std::string& failure() const { return failure_; }
  // Hands take each entry's name while take returns true. The errno of a readdir that
  // failed, 0 when every entry came.
  int for_each_name(const std::function<bool(std::string_view)>& take);
  // The same leaving out the files the server never serves, without looking at any file
  // but a link (or an entry of a type the directory does not tell): a file is known by
  // the inode number the directory gives.
  int for_each_served_name(const protected_files& never,
                           const std::function<bool(std::string_view)>& take);
  // The same with each file's details (statx, a link itself), leaving out what has gone
  // since the directory named it and the files the server never serves, whatever name
  // leads to them (which a client could not download anyway).
  int for_each_file(const protected_files& never, const std::function<bool(const listed_file&)>& take);

 private:
  int for_each_entry(const std::function<bool(const dirent&)>& take);

  struct dir_closer {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  int dir_fd_;
  std::optional<dev_t> dir_dev_;  // the directory's file system, which its files share
  std::unique_ptr<DIR, dir_closer> dir_;
  std::string failure_;
};

}  // namespace fsrv::server
