#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "server/change_watch.h"
#include "server/handler.h"
#include "server/servable.h"

// The rules of the served tree, whatever front end a client reaches it by: which file may
// be sent, what it is, and whether it changed while it went. They say why they refuse,
// never how a client is told: each front end words that itself.
namespace fsrv::server {

// Why the tree refuses a request: one of its rules, or a call that failed.
struct tree_refusal {
  std::optional<refusal_reason> rule;  // a rule refuses the name
  int error = 0;                       // else the errno of the failed call (0: unknown)
  std::string trace;                   // the trace text
};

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

}  // namespace fsrv::server
