#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"

namespace fsrv::test {

// A pseudo-terminal; a client gets its far end as the error output (where the progress
// line goes), and a thread collects what the client writes there.
class pty_capture {
 public:
  pty_capture();
  ~pty_capture();
  pty_capture(const pty_capture&) = delete;
  pty_capture& operator=(const pty_capture&) = delete;

  const std::string& path() const { return path_; }
  std::string text();

 private:
  base::unique_fd master_;
  base::unique_fd slave_;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

}  // namespace fsrv::test
