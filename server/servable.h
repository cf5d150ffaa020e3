#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/reasons.h"
#include "server/handler.h"
#include "server/served_tree.h"

// Whether a file a client names may be served (downloaded) or replaced (uploaded): the
// one place that decides it, for both commands, and words the refusal for the trace and
// for a client that hears reasons.
namespace fsrv::server {

// In the order of their words in servable.cc.
enum class refusal_reason {
  outside,            // the name leads outside the served directory
  control_character,  // a control character in a name to be created
  temporary,          // an upload's temporary file
  not_regular,        // a directory, a FIFO, a device
  protected_file,     // the configuration, the password file, the TLS files
  end_marker,         // content that cannot cross the connection intact
};

// The limits an upload of a declared size may run into.
enum class upload_limit { too_large, no_space };

// Why the tree refuses a request: one of its rules, a limit, or a call that failed.
struct tree_refusal {
  std::optional<refusal_reason> rule;  // a rule refuses the name
  std::optional<upload_limit> limit;   // else a limit refuses the upload
  int error = 0;                       // else the errno of the failed call (0: unknown)
  std::string trace;                   // the trace text
};

// The trace text of a refusal: "\nRefused - NAME REASON\n".
std::string refusal_text(std::string_view name, refusal_reason reason);

// The reason a client is told of a refusal.
protocol::reason_code reason_code_of(refusal_reason reason);

// The reason a client is told of the tree's refusal.
protocol::reason_code reason_code_of(const tree_refusal& refusal);

// The reason a client is told when a call on the file it named failed with
// error (an errno): no such file, permission denied, no space, name too long, or else an
// internal error.
protocol::reason_code reason_code_of_error(int error);

// Whether name may be given to a file an upload creates: no control character (it would
// reach the terminal of whoever lists the directory as an escape sequence; other bytes
// pass, names are bytes).
std::optional<refusal_reason> check_new_name(std::string_view name);

// Whether the file asked for as name may be served or replaced: not an upload's
// temporary file (by the name asked for, or, given the descriptor fd it is open as, by
// the name it was reached by), and when it exists (st), a regular file and not a
// protected one.
std::optional<refusal_reason> check_servable(const server_context& server, std::string_view name,
                                             const struct stat* st, int fd = -1);

// check_servable's rule for the protected files, for many files at once (the entries of a
// listing): the files are looked at once, when it is made.
class protected_files {
 public:
  explicit protected_files(const server_context& server);
  // Whether st (a regular file) is one of them, by whatever name it was reached.
  bool hold(const struct stat& st) const;

 private:
  std::vector<file_identity> ids_;
};

}  // namespace fsrv::server
