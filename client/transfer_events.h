#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fsrv::client {

// What listings, downloads and uploads have to tell, and the one thing they ask, handed
// to the front end in charge (the menu, or a run of commands), which alone decides what
// reaches the terminal and reads from it: the transfer code writes and reads nothing.
class transfer_events {
 public:
  virtual ~transfer_events() = default;

  // One of the menu's texts of a step, formatted as it is (the protocol's trace, what
  // became of a transfer): the menu shows it, a run of commands with --verbose only.
  void step(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // What the user must know of a transfer (a part continued, one that starts again), one
  // line without its newline.
  void notice(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Whether the download continues the part (its name) that holds held bytes of an
  // earlier one; asked only where no option has said.
  virtual bool continue_part(const std::string& part, std::uint64_t held) = 0;
  // Whether a running transfer may draw a progress line (where the terminal allows).
  virtual bool shows_progress() const = 0;
  // Whether a cut transfer's words of what it keeps are said, also should an ending
  // signal cut it (client/cut_notice.h): the menu has texts of its own for it.
  virtual bool tells_cuts() const = 0;

 protected:
  virtual void show_step(std::string_view text) = 0;
  virtual void show_notice(std::string_view line) = 0;
};

}  // namespace fsrv::client
