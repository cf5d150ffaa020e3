#include "client/script_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/io.h"
#include "base/output.h"
#include "base/unique_fd.h"
#include "client/command_result.h"
#include "client/connect.h"
#include "client/download.h"
#include "client/download_target.h"
#include "client/exit_status.h"
#include "client/input.h"
#include "client/listing.h"
#include "client/listing_display.h"
#include "client/login_dialogue.h"
#include "client/output.h"
#include "client/progress.h"
#include "client/sorted_names.h"
#include "client/upload.h"

namespace fsrv::client {

namespace {

// A batch file larger than this is no batch file (a device that never ends, say).
constexpr std::size_t max_batch_size = std::size_t{16} * 1024 * 1024;

// The text of a batch file, or why it cannot be read, in words.
using batch_text = base::result<std::string>;

batch_text too_large(const std::string& name) {
  return base::failed_because("--batch " + name + ": larger than " +
                              std::to_string(max_batch_size >> 20) + " MiB");
}

// The whole batch file, or why it cannot be read.
batch_text read_batch_file(const std::string& path) {
  const base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    return base::failed_because("--batch " + path + ": open: " + std::strerror(error));
  }
  std::string text;
  char block[65536];
  for (;;) {
    const ssize_t n = base::read_some(fd.get(), block, sizeof block);
    if (n < 0) {
      const int error = errno;
      return base::failed_because("--batch " + path + ": read: " + std::strerror(error));
    }
    if (n == 0) return text;
    text.append(block, static_cast<std::size_t>(n));
    if (text.size() > max_batch_size) return too_large(path);
  }
}

// The batch on standard input, through the input buffer that a prompt before it used.
batch_text read_batch_input() {
  std::string text;
  for (typed line = read_line(); line; line = read_line()) {
    text += *line;
    text += '\n';
    if (text.size() > max_batch_size) return too_large("-");
  }
  return text;
}

// The commands of the batch text, or false once the fault has been said.
bool take_batch(const output& out, const batch_text& text, const std::string& name,
                std::vector<command>& commands) {
  if (!text) {
    out.complain("%s", text.failure().reason.c_str());
    return false;
  }
  parsed_commands parsed = parse_batch(*text);
  if (!parsed) {
    out.complain("%s:%zu: %s", name.c_str(), parsed.failure().line,
                 parsed.failure().message.c_str());
    return false;
  }
  commands = std::move(*parsed);
  return true;
}

// The names of a listing on standard output, one a line, in byte order, as ls -A shows
// them: all but "." and "..", each whole (the pieces of a plain listing may end within a
// name), each as a terminal may show it; with details (ls -l), each entry's line as ls -l
// lines them up, where the dialect gives them.
class listed_names {
 public:
  // What ls has to say of the listing goes to events.
  listed_names(transfer_events& events, bool details) : sorted_(events, details) {}

  // A plain listing's text, already as a terminal may show it. A name longer than any
  // a file may have is cut there: a stream without a newline must not grow without end.
  void take(const std::string& text) {
    line_ += text;
    std::size_t start = 0;
    for (std::size_t end; (end = line_.find('\n', start)) != std::string::npos; start = end + 1)
      keep(std::string_view(line_).substr(start, end - start), {});
    line_.erase(0, start);
    if (line_.size() > protocol::max_entry_name) line_.resize(protocol::max_entry_name);
  }
  // A listing's entries (a frame's).
  void take(std::span<const protocol::listing_entry> entries) {
    for (const protocol::listing_entry& e : entries)
      keep(printable_text(e.name), {e.type, e.size, e.mtime});
  }
  // A name the listing did not end with a newline, and then all of them.
  void finish() {
    if (!line_.empty()) keep(line_, {});
    line_.clear();
    sorted_.finish();
  }

 private:
  void keep(std::string_view name, const name_details& details) {
    if (name.empty() || name == "." || name == "..") return;
    sorted_.add(name, details);
  }
  std::string line_;
  sorted_names sorted_;
};

// A run of commands' way with what transfers tell: a notice as one line on the error
// output (not with --quiet), the menu's texts there only with --verbose, progress lines
// unless --quiet, and what a cut keeps. Each command says whether it continues a part.
class command_events final : public transfer_events {
 public:
  explicit command_events(const script& run) : quiet_(run.quiet), verbose_(run.verbose) {}

  bool continue_part(const std::string&, std::uint64_t) override { return false; }
  bool shows_progress() const override { return !quiet_; }
  bool tells_cuts() const override { return true; }

 private:
  void show_step(std::string_view text) override {
    if (verbose_) base::print_bytes(STDERR_FILENO, text.data(), text.size());
  }
  void show_notice(std::string_view line) override {
    if (!quiet_) base::print(STDERR_FILENO, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

  bool quiet_;
  bool verbose_;
};

command_result run_command(client_context& context, const command& c) {
  switch (c.what) {
    case verb::ls: {
      // A dialect without details lists the names alone, and ls -l writes them so.
      listed_names names(*context.events, c.details && context.session.dialect->lists_details());
      command_result listed = list_directory(
          context,
          {[&names](const std::string& text) { names.take(text); },
           [&names](std::span<const protocol::listing_entry> e) { names.take(e); }},
          {.details = c.details});
      names.finish();
      return listed;
    }
    case verb::get:
      return download(context, c.name, c.target_given ? into_directory(c.target, c.name) : c.target,
                      c.resume || context.settings.resume ? part_choice::resume
                                                          : part_choice::fresh);
    case verb::put: return upload(context, c.name, c.target, c.resume || context.settings.resume);
  }
  return failed(exit_status::usage, "no such command");
}

// The plain protocol answers no upload: the server reads the next request only once it
// has stored the last one, and ends the session when it discards it instead. A listing,
// whose names are dropped, is that next request when no other command came after it.
command_result confirm_upload(client_context& context) {
  if (context.session.unconfirmed_upload.empty()) return {};
  return list_directory(
      context, {[](const std::string&) {}, [](std::span<const protocol::listing_entry>) {}}, {});
}

}  // namespace

output_mode commands_output(const client_options& options) {
  if (options.verbose) return output_mode::verbose_commands;
  return options.quiet ? output_mode::quiet_commands : output_mode::commands;
}

std::optional<script> prepare_script(const client_options& options, const output& out) {
  script run;
  run.keep_going = options.keep_going;
  run.quiet = options.quiet;
  run.long_listing = options.long_listing;
  run.verbose = options.verbose;
  run.tls = options.tls;
  const bool from_input = options.batch_file == "-";
  if (options.batch_file && !from_input) {
    if (!take_batch(out, read_batch_file(*options.batch_file), *options.batch_file, run.commands))
      return std::nullopt;
  } else if (!options.batch_file) {
    parsed_commands parsed = parse_command_words(options.command_words);
    if (!parsed) {
      out.complain("%s (see fsrv-client --help)", parsed.failure().message.c_str());
      return std::nullopt;
    }
    run.commands = std::move(*parsed);
  }
  // Asked for before a batch on standard input is read: on a terminal, that ends with
  // the end of input, after which nothing more can be typed.
  base::result<credentials, credentials_problem> who =
      gather_credentials(options.user, options.password_file, ::isatty(STDIN_FILENO) == 1);
  if (!who) {
    out.complain("%s", who.failure().message.c_str());
    return std::nullopt;
  }
  run.login = std::move(*who);
  if (from_input && !take_batch(out, read_batch_input(), "-", run.commands)) return std::nullopt;
  return run;
}

namespace {

// The login, the commands and the logout of run_script.
script_result run_commands(client_context& context, script& run) {
  const output& out = context.out;
  login_outcome logged;
  {
    // Nothing after the login needs the password: wiped as soon as it is done, unless the
    // server was too busy to do it and the login is to be tried again.
    secret password = std::move(run.login.password);
    logged = log_in(context, run.login.user, password.text());
    if (logged.result == login_result::busy) run.login.password = std::move(password);
  }
  switch (logged.result) {
    case login_result::logged_in: break;
    case login_result::refused:
      out.complain("login refused for %s", run.login.user.c_str());
      end_session(context, session_end::quit, 0);
      return {code(exit_status::login)};
    case login_result::busy:
      context.session.conn.close();
      return {code(exit_status::connection), true};
    case login_result::lost:
      if (run.tls || context.session.conn.stalled())
        out.complain("login: %s", why_lost(context).text.c_str());
      else
        out.complain("login: %s - %s", why_lost(context).text.c_str(), tls_may_be_needed);
      end_session(context, session_end::connection_lost, 0);
      return {code(exit_status::connection)};
    case login_result::malformed:
      out.complain("login: the server's answer is malformed: %s", logged.malformed.c_str());
      end_session(context, session_ending(session_end::malformed_answer, logged.malformed), 0);
      return {code(exit_status::connection)};
  }
  if (context.settings.verify && !context.session.dialect->verifies()) {
    out.complain("--verify: the server speaks only the plain protocol (it knows no extension, "
                 "or EXTENSIONS=0), which verifies nothing; no transfer was made");
    end_session(context, session_end::quit, 0);
    return {code(exit_status::unverifiable)};
  }
  std::optional<exit_status> first_failure;
  std::string last_upload;  // the label of the command that sent it
  // The summary of a plain upload, said once a later answer has shown it stored.
  std::string held_summary;
  const auto settle = [&] {
    if (!held_summary.empty() && context.session.unconfirmed_upload.empty())
      tell("%s", held_summary.c_str());
    if (context.session.unconfirmed_upload.empty()) held_summary.clear();
  };
  for (command& c : run.commands) {
    if (c.what == verb::ls && run.long_listing) c.details = true;
    const auto started = std::chrono::steady_clock::now();
    command_result result = run_command(context, c);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!result.ends) settle();
    if (c.what == verb::put && result.done()) last_upload = c.label();
    if (result.done()) {
      if (c.what == verb::ls || run.quiet) continue;
      const std::string summary = c.label() + ": " + summary_text(result.bytes, seconds) + "\n";
      if (context.session.unconfirmed_upload.empty())
        tell("%s", summary.c_str());
      else
        held_summary = summary;
      continue;
    }
    if (result.ends == session_end::connection_lost) result.why = why_lost(context).text;
    out.complain("%s: %s", c.label().c_str(), result.why.c_str());
    if (!result.kept.empty()) out.hint("%s", result.kept.c_str());
    if (!first_failure) first_failure = result.status;
    if (result.ends) {
      end_session(context, *result.ends, 0);
      return {code(*first_failure)};
    }
    if (!run.keep_going) break;
  }
  // Any answer to it will do; only the end of the session says the upload was dropped.
  const command_result confirmed = confirm_upload(context);
  settle();
  if (confirmed.ends) {
    out.complain("%s: %s", last_upload.c_str(), why_lost(context).text.c_str());
    if (!first_failure) first_failure = exit_status::transfer;
    end_session(context, *confirmed.ends, 0);
    return {code(*first_failure)};
  }
  end_session(context, session_end::quit, 0);
  return {code(first_failure.value_or(exit_status::done))};
}

}  // namespace

script_result run_script(client_context& context, script& run) {
  command_events events(run);
  context.events = &events;
  const script_result done = run_commands(context, run);
  context.events = nullptr;
  return done;
}

}  // namespace fsrv::client
