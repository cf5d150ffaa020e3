#include "client/download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/file_digest.h"
#include "base/io.h"
#include "client/cut_notice.h"
#include "client/download_target.h"
#include "client/file_prompt.h"
#include "client/part_file.h"
#include "client/progress.h"
#include "client/request.h"
#include "protocol/client_dialect.h"
#include "protocol/reasons.h"
#include "protocol/transfers.h"

namespace fsrv::client {

namespace {

// A failed write for want of room: the disk or the quota is full, or the file may not
// grow so large. The rest of the stream would not fit either.
bool out_of_room(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

// Says why a download is not stored: "....error receiving file - NAME - why - not
// stored, the download is abandoned....".
void say_not_stored(transfer_events& events, const char* what, const std::string& name,
                    const std::string& why, bool abandoned) {
  events.step(
      "....error %s - %s - %s - %s....\n", what, name.c_str(), why.c_str(),
      abandoned ? "not stored, the download is abandoned" : "not stored, the rest is dropped");
}

std::string past_max_filesize(std::uint64_t max) {
  return "larger than the --max-filesize of " + std::to_string(max) + " bytes";
}

std::string write_failure(int error) { return std::string("write: ") + std::strerror(error); }

// Puts a received download of bytes in place and says so.
command_result store(transfer_events& events, download_target& target, const std::string& name,
                     std::uint64_t bytes) {
  if (const base::result<void> stored = target.commit(); !stored) {
    const std::string why = error_text(stored.failure());
    events.step("....error saving file - %s - %s....\n", name.c_str(), why.c_str());
    return failed(exit_status::local_file, why);
  }
  events.step("Received File - %s\n", name.c_str());
  return moved(bytes);
}

// Says that the part of name is left, to be continued.
void say_part_held(transfer_events& events, const std::string& name, std::uint64_t held,
                   std::uint64_t size) {
  events.step("\n%s%s holds %llu of %llu bytes - a download of %s again can continue it\n",
              name.c_str(), std::string(part_suffix).c_str(), static_cast<unsigned long long>(held),
              static_cast<unsigned long long>(size), name.c_str());
}

// A download given up: for want of room (a local file error) or past --max-filesize (a
// failed transfer) abandoned, which ends the session; for another failed write the rest
// dropped, and the session goes on.
command_result not_stored(exit_status status, const std::string& why, bool abandoned) {
  return failed(status, why + ", not stored",
                abandoned ? std::optional(session_end::transfer_failed) : std::nullopt);
}

// While a progress line is shown, a download is received in pieces and the line redrawn
// between them: each piece about a tenth of a second long at the rate the content comes,
// so that the line moves on a slow link and costs nothing to speak of on a fast one.
// Without a line the whole content is one piece.
constexpr std::uint64_t smallest_piece = std::uint64_t{64} * 1024;
constexpr std::uint64_t largest_piece = std::uint64_t{64} * 1024 * 1024;

std::uint64_t next_piece(std::uint64_t piece, std::chrono::steady_clock::duration took) {
  if (took < std::chrono::milliseconds(50)) return std::min(piece * 2, largest_piece);
  if (took > std::chrono::milliseconds(200)) return std::max(piece / 2, smallest_piece);
  return piece;
}

// What a download asks the server for: the parameters, and the origin of the part it
// continues, if it does.
struct download_plan {
  protocol::read_params params;
  std::optional<part_origin> resuming;
};

download_plan fresh_plan(const client_context& context) {
  download_plan plan;
  plan.params.verify = context.settings.verify;
  return plan;
}

// What the download of local asks for, given the part an earlier one left: continued
// from its size, for the file it came from (which the server checks) and verified whole,
// or set aside. A part that does not say where it came from cannot be continued.
download_plan plan_download(const client_context& context, const std::string& local,
                            part_choice choice) {
  download_plan plan = fresh_plan(context);
  const std::optional<found_part> part = part_file::find(local);
  if (part && !part->ours) {
    // Never written into nor removed; the name is taken, so the download keeps no part.
    context.events->notice(
        "%s%s is not your own part (another user's, linked elsewhere too, or open to "
        "others) - it is left as it is, and a cut download keeps nothing",
        local.c_str(), std::string(part_suffix).c_str());
    return plan;
  }
  if (!part || choice == part_choice::fresh) return plan;
  if (!part->origin) {
    context.events->notice("%s%s does not say which file it came from - the download starts again",
                           local.c_str(), std::string(part_suffix).c_str());
    return plan;
  }
  if (choice == part_choice::ask &&
      !context.events->continue_part(local + std::string(part_suffix), part->size))
    return plan;
  plan.params.offset = part->size;
  plan.params.expect_size = part->origin->size;
  plan.params.expect_mtime_ns = part->origin->mtime_ns;
  // Only the digest of the whole file tells that the part and the rest are one file.
  plan.params.verify = true;
  plan.resuming = part->origin;
  context.events->notice("Continuing %s from byte %llu", local.c_str(),
                         static_cast<unsigned long long>(part->size));
  return plan;
}

// A digest read behind the writes may trail them by at most so much.
constexpr std::uint64_t digest_piece = std::uint64_t{8} * 1024 * 1024;

// The place the content goes, once the header has said which file comes: the part
// continued, a fresh part (or the temporary file where no part can be had), or what open
// gave. The error of a part that cannot be opened.
base::result<void> open_place(download_target& target, const download_plan& plan,
                              const protocol::file_header& header) {
  if (!target.takes_part()) return {};
  if (!plan.resuming) return target.start_part({header.size, header.mtime_ns});
  const base::result<std::uint64_t> held = target.resume_part(*plan.resuming);
  if (!held) return held.failure();
  // Changed here since it was looked at: nothing tells what it holds.
  if (*held != plan.params.offset) return base::failed_call("open", ESTALE);
  return {};
}

// Compares the server's digest with the one of the file as written: nullopt when they
// are the same; else the download is not stored (the part goes, the old file stays) and
// the session ends with a failure, whatever comes after.
std::optional<command_result> check_digest(client_context& context, const std::string& name,
                                           download_target& target, base::file_digest& digest,
                                           const std::string& theirs) {
  const base::result<base::sha256_digest, base::digest_error> ours = digest.finish();
  std::string why;
  if (!ours)
    why = "its SHA-256 digest could not be taken: " + error_text(ours.failure().cause);
  else if (std::string_view(reinterpret_cast<const char*>(ours->data()), ours->size()) != theirs)
    why = "its SHA-256 digest is not the server's";
  if (why.empty()) return std::nullopt;
  target.discard();
  context.verification_failed = true;
  context.events->step("....error verifying file - %s - %s - not stored, the old file stays....\n",
                       name.c_str(), why.c_str());
  return failed(exit_status::transfer, why + ", not stored");
}

// The local side of a download: the content into the target, the checks on it and what
// is said of it. The size, where the dialect says it first, is known before a byte of
// content: a file larger than --max-filesize is abandoned at once, as one that grows past
// it is, and as a failed write for want of room is (transfer_failed: the rest of the
// content is not read, as an endless stream never ends, and the connection is closed);
// any other failed write drops the rest of the content and reads on, so that the next
// request is in step. A connection lost midway leaves a part, where the target takes
// one, to be continued. The digest of a verified download is read back from the file
// behind the writes, in a helper thread, from its first byte: a continued part is
// verified whole.
class local_sink final : public protocol::download_sink {
 public:
  local_sink(client_context& context, const std::string& server_name, const std::string& name,
             download_target& target, const download_plan& plan)
      : context_(context), server_name_(server_name), name_(name), target_(target), plan_(plan) {}

  bool begin(const std::optional<protocol::file_header>& header) override {
    begun_ = true;
    if (header) header_ = *header;
    const std::optional<std::uint64_t>& max = context_.settings.max_filesize;
    if (header && max && header->size > *max) {
      target_.discard();
      say_not_stored(*context_.events, "receiving file", name_, past_max_filesize(*max), true);
      given_up_ = not_stored(exit_status::transfer, past_max_filesize(*max), true);
      return false;
    }
    if (header) {
      if (const base::result<void> opened = open_place(target_, plan_, *header); !opened) {
        const std::string why = error_text(opened.failure());
        say_not_stored(*context_.events, "opening file", name_ + std::string(part_suffix), why,
                       false);
        target_.discard();
        given_up_ = not_stored(exit_status::local_file, why, false);
        storing_ = false;
      }
    }
    if (storing_ && plan_.params.verify) {
      digest_.emplace(target_.fd(), header_.size);
      digest_->allow(header_.offset);
    }
    // Should the client be ended meanwhile, it says what its part holds.
    if (storing_ && target_.holds_part() && context_.events->tells_cuts())
      cut_.emplace(target_.fd(), server_name_, name_);
    std::optional<std::uint64_t> length;
    if (header) length = header->size - header->offset;
    progress_.emplace(length, context_.events->shows_progress());
    piece_ = progress_->enabled() || !length ? smallest_piece : *length;
    under_way_ = true;
    return true;
  }

  bool take(const char* data, std::size_t n) override {
    const std::optional<std::uint64_t>& max = context_.settings.max_filesize;
    if (max && n > *max - received_) {
      give_up("receiving file", past_max_filesize(*max), true, exit_status::transfer);
      return false;
    }
    received_ += n;
    progress_->update(received_);
    if (!storing_ || base::write_all(target_.fd(), data, n)) return true;
    const int error = errno;
    give_up("writing file", write_failure(error), out_of_room(error), exit_status::local_file);
    return !out_of_room(error);
  }

  int fd() const override { return storing_ ? target_.fd() : -1; }

  std::uint64_t piece() override {
    piece_started_ = std::chrono::steady_clock::now();
    return digest_ ? std::min(piece_, digest_piece) : piece_;
  }

  void written(std::uint64_t received) override {
    received_ = received;
    progress_->update(received_);
    if (digest_) digest_->allow(header_.offset + received_);
    if (progress_->enabled())
      piece_ = next_piece(piece_, std::chrono::steady_clock::now() - piece_started_);
  }

  // A continued part that cannot grow keeps what it held before this run, and gives back
  // the room this run took.
  bool write_failed(int error) override {
    progress_->finish();
    digest_.reset();
    cut_.reset();
    const bool keep = out_of_room(error) && target_.holds_part() && header_.offset > 0;
    if (keep)
      target_.keep_part(header_.offset);
    else
      target_.discard();
    say_not_stored(*context_.events, "writing file", name_, write_failure(error),
                   out_of_room(error));
    if (keep) say_part_held(*context_.events, name_, header_.offset, header_.size);
    given_up_ = not_stored(exit_status::local_file, write_failure(error), out_of_room(error));
    storing_ = false;
    return !out_of_room(error);
  }

  void whole(std::string_view note) override {
    progress_->finish();
    cut_.reset();
    under_way_ = false;
    if (!note.empty()) context_.events->step("%.*s", static_cast<int>(note.size()), note.data());
  }

  // What the download came to, as the dialect ended it.
  command_result result(const protocol::download_outcome& r) {
    if (progress_) progress_->finish();
    cut_.reset();
    if (r.given_up) return given_up_;
    const request_result answer = end_answer(context_, r.answer);
    if (answer.outcome == request_outcome::lost && under_way_) return cut_short();
    // The content is not the file's, or nothing tells it is: nothing of it is kept, no
    // part either (the digest's reads of it stopped first).
    if (begun_ && (answer.outcome == request_outcome::refused ||
                   answer.outcome == request_outcome::malformed)) {
      digest_.reset();
      target_.discard();
    }
    // A refusal at the end: the request was taken, the prompt goes on.
    if (answer.outcome != request_outcome::accepted) return result_of(answer, !begun_);
    if (r.digest && digest_) {
      if (std::optional<command_result> failure =
              check_digest(context_, name_, target_, *digest_, *r.digest))
        return *failure;
    }
    if (!storing_) return given_up_;
    return store(*context_.events, target_, name_, received_);
  }

 private:
  // Says why the download is not stored, once the progress line is gone.
  void give_up(const char* what, const std::string& why, bool abandon, exit_status status) {
    target_.discard();
    storing_ = false;
    progress_->finish();
    say_not_stored(*context_.events, what, name_, why, abandon);
    given_up_ = not_stored(status, why, abandon);
  }

  // The connection ended midway: the part stays, to be continued.
  command_result cut_short() {
    const std::uint64_t held = header_.offset + received_;
    command_result lost = lost_connection();
    if (target_.holds_part()) {
      say_part_held(*context_.events, name_, held, header_.size);
      lost.kept = cut_notice::download_text(server_name_, name_, held);
    }
    return lost;
  }

  client_context& context_;
  const std::string& server_name_;
  const std::string& name_;
  download_target& target_;
  const download_plan& plan_;
  protocol::file_header header_{};
  std::uint64_t received_ = 0;
  std::uint64_t piece_ = smallest_piece;
  std::chrono::steady_clock::time_point piece_started_;
  bool begun_ = false;
  bool under_way_ = false;
  bool storing_ = true;
  command_result given_up_;
  std::optional<base::file_digest> digest_;
  std::optional<cut_notice> cut_;
  std::optional<transfer_progress> progress_;
};

// Sends the request the plan makes and reads the server's answer.
request_result ask_for(client_context& context, const std::string& name, const download_plan& plan) {
  const std::string request =
      context.session.dialect->read_request(context.session.message, name, plan.params);
  return send_request(context, request, "Error received from server\n...");
}

// Whether a refusal says that the part cannot be continued: the server's file is another
// now, or shorter than the part.
bool part_refused(const request_result& r) {
  return r.outcome == request_outcome::refused && r.refusal &&
         (r.refusal->code == protocol::reason_code::not_same_file ||
          r.refusal->code == protocol::reason_code::offset_past_end);
}

}  // namespace

command_result download(client_context& context, const std::string& name,
                        const std::string& local, part_choice part) {
  // Everything that would make the file fail to arrive is found before a byte moves.
  base::result<download_target> target = context.session.dialect->resumes()
                                             ? download_target::open_for_part(local)
                                             : download_target::open(local);
  if (!target) {
    const base::error& failure = target.failure();
    // As cp says it: the path, and why in words, not the call that failed.
    const std::string why = "cannot create " + local + ": " +
                            (*failure.call == '\0' ? failure.reason : std::strerror(failure.code));
    context.events->step("....error opening file - %s....\n", local.c_str());
    context.events->step("\nError - %s - the file is not requested...\n", why.c_str());
    return failed(exit_status::local_file, why);
  }
  if (!context.session.dialect->resumes() && part == part_choice::resume)
    context.events->notice(
        "A plain session continues nothing - the download of %s starts from byte 0", name.c_str());
  download_plan plan =
      target->takes_part() ? plan_download(context, local, part) : fresh_plan(context);
  request_result sent = ask_for(context, name, plan);
  if (plan.resuming && part_refused(sent)) {
    // Never a mix: the part goes, and the whole file comes from its first byte.
    context.events->notice(
        "%s%s is not of the server's %s as it is now - the download starts again", local.c_str(),
        std::string(part_suffix).c_str(), name.c_str());
    part_file::remove(local);
    plan = fresh_plan(context);
    sent = ask_for(context, name, plan);
  }
  if (sent.outcome != request_outcome::accepted) return result_of(sent);
  local_sink sink(context, name, local, *target, plan);
  return sink.result(
      context.session.dialect->receive_file(context.session.conn, plan.params, sink));
}

step_result download_file(client_context& context, const std::string& name) {
  context.events->step("\nFileName - %s\n", name.c_str());
  if (!name_fits_request(context, name)) return {prompt_step::next_name};
  protocol::build_read_request(std::span<char>(context.session.message), name);
  context.events->step("\nBuffer - %s\n", context.session.message);
  if (name == "q") return {prompt_step::menu};
  // At the menu a part of an earlier download is asked about, unless --resume says.
  return step_of(download(context, name, name,
                          context.settings.resume ? part_choice::resume : part_choice::ask));
}

std::optional<session_ending> receive_file(client_context& context) {
  return run_file_prompt(context, download_file);
}

}  // namespace fsrv::client
