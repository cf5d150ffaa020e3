#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/signals.h"

namespace fsrv::client {

// What a cut transfer of a run of commands leaves to go on from, and the command that
// does: a download's part ("big.bin.part holds 262144000 bytes - 'get --resume big.bin'
// continues it"), or what the server may keep of an upload. Said after the failure of a
// lost connection (text), and while it lives also among the last words, should an ending
// signal (taken by run_client) end the client during the transfer: the part's size is
// then read from its descriptor. Made only where the front end says cuts so
// (client/transfer_events.h): the menu has its own texts and shows none of these.
// One transfer runs at a time: a newer one takes the place of the older one's words.
class cut_notice {
 public:
  // A download of the server's name into local's part, open as part_fd.
  cut_notice(int part_fd, const std::string& name, const std::string& local);
  // A transfer whose words need no count: line as it is (upload_text).
  explicit cut_notice(const std::string& line);
  ~cut_notice();
  cut_notice(const cut_notice&) = delete;
  cut_notice& operator=(const cut_notice&) = delete;

  // The line for a cut that the client lived through, with the bytes held.
  static std::string download_text(const std::string& name, const std::string& local,
                                   std::uint64_t held);
  // An upload of local as the server's name, of which the server may keep what came.
  static std::string upload_text(const std::string& local, const std::string& name);

 private:
  void arm(int part_fd, const std::string& before, const std::string& after);
  std::optional<base::last_words> on_signal_;
};

}  // namespace fsrv::client
