#include "protocol/server_dialect.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_digest.h"
#include "protocol/extended.h"
#include "protocol/sized_stream.h"
#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

// The extended protocol (protocol/extended.h): 'r' and 'w' carry a parameter block,
// every refusal its reason, every stream its length up front.
class extended_server final : public server_dialect {
 public:
  dialect_abilities abilities() const override { return {true, true, true, true, true}; }
  framing request_framing() const override { return framing::extended; }
  std::size_t parameters_size(char letter) const override {
    if (letter == 'r') return read_params_size;
    if (letter == 'w') return write_params_size;
    if (letter == 'l') return list_params_size;
    return 0;
  }
  std::optional<read_params> read_parameters(std::string_view block) const override {
    return taken(parse_read_params(block));
  }
  std::optional<upload_declaration> write_parameters(std::string_view block) const override {
    const std::optional<write_params> params = taken(parse_write_params(block));
    if (!params) return std::nullopt;
    return upload_declaration{params->size, params->verify, params->resume};
  }
  std::optional<list_params> list_parameters(std::string_view block) const override {
    return taken(parse_list_params(block));
  }
  std::string_view login_answer() const override { return token_ext; }
  std::string refusal_bytes(const refusal& told) const override { return build_refusal(told); }
  listing_result send_listing(connection& conn, listing_source& dir,
                              const list_params& params) const override;
  file_send_result send_file(connection& conn, file_source& file,
                             const read_params& params) const override;
  upload_result receive_upload(connection& conn, int fd, std::uint64_t start,
                               const upload_declaration& declared) const override;
  void acknowledge_upload(connection& conn) const override { conn.send_all(token_suc); }

 private:
  template <typename Params>
  static std::optional<Params> taken(const parsed<Params>& p) {
    if (p.status != parse_status::ok) return std::nullopt;
    return p.value;
  }
};

// A listing's frames as they fill: each goes, and is traced, once the next entry would
// not fit in it, so that the session holds one frame whatever the directory's size.
class listing_frames {
 public:
  listing_frames(connection& conn, listing_source& dir) : conn_(conn), dir_(dir) {
    out_.assign(token_suc);
    start_frame();
  }

  void add(const listing_entry& entry, std::string_view traced, bool details) {
    if (entry.name.empty() || entry.name.size() > max_entry_name) return;
    if (out_.size() - frame_start_ + listing_entry_size(entry.name.size(), details) >
        listing_frame_header + max_listing_frame)
      send_frame();
    append_listing_entry(out_, entry, details);
    traced_.append(traced).append(" \t ").append(1, entry.type).append("\n");
  }

  // The last frame, the end frame and then what trailer says, in one send.
  void end(std::string_view trailer) {
    close_frame();
    out_.append(build_frame_header(0).data(), listing_frame_header);
    out_.append(trailer);
    flush();
  }

 private:
  void start_frame() {
    frame_start_ = out_.size();
    out_.append(listing_frame_header, '\0');
  }
  // Fills in the frame's length, or takes it back when it holds no entry.
  void close_frame() {
    const std::size_t length = out_.size() - frame_start_ - listing_frame_header;
    if (length == 0) {
      out_.resize(frame_start_);
      return;
    }
    const std::array<char, listing_frame_header> header =
        build_frame_header(static_cast<std::uint32_t>(length));
    out_.replace(frame_start_, listing_frame_header, header.data(), header.size());
  }
  void flush() {
    dir_.trace(traced_);
    traced_.clear();
    conn_.send_all(out_);
    out_.clear();
  }
  void send_frame() {
    close_frame();
    flush();
    start_frame();
  }

  connection& conn_;
  listing_source& dir_;
  std::string out_;
  std::size_t frame_start_ = 0;
  std::string traced_;
};

// "<SUC>", the entries in frames as the directory yields them (with their details when
// asked, and then without the files the server never serves), the end frame, and
// "<SUC>"; refused, with nothing sent, when the directory cannot be read. A read of the
// directory that fails on the way ends the frames, and the refusal follows them.
listing_result extended_server::send_listing(connection& conn, listing_source& dir,
                                             const list_params& params) const {
  if (!dir.failure().empty()) return {listing_status::unreadable, 0};
  dir.trace("Directory Listing....\n");
  dir.trace("DIR/FILE NAME \t TYPE\n");
  listing_frames frames(conn, dir);
  const listing_form form = params.details ? listing_form::details : listing_form::served_names;
  const int error = dir.for_each(form, [&](const listing_entry& entry, std::string_view name) {
    frames.add(entry, name, params.details);
    return true;
  });
  if (error != 0) {
    frames.end({});
    return {listing_status::cut_short, error};
  }
  frames.end(token_suc);
  return {};
}

// The digest of the whole file, from its first byte whatever the offset (so that a resumed
// download is verified whole), read beside the send, appended to trailer; or why there is
// none: the file turned out shorter than announced, or could not be read.
std::optional<file_send_result> take_digest(base::file_digest& digest, std::string& trailer) {
  const base::result<base::sha256_digest, base::digest_error> d = digest.finish();
  if (d) {
    trailer.append(reinterpret_cast<const char*>(d->data()), d->size());
    return std::nullopt;
  }
  switch (d.failure().kind) {
    case base::digest_failure::short_file:
      return file_send_result{file_send_status::changed_told, 0, {}};
    case base::digest_failure::read_failed:
      return file_send_result{file_send_status::read_failed_told, d.failure().cause.code, {}};
    case base::digest_failure::no_digest:
      break;
  }
  return file_send_result{file_send_status::digest_failed_told, 0, d.failure().cause.reason};
}

// "<SUC>", the file header and the content from the offset asked for, exactly as long as
// the header says, then the trailer: "<SUC>" (and, asked to verify, the digest of the whole
// file) when every byte came from the file as it was, else the refusal that tells the
// client to drop what it got (what was missing came as zero bytes). No byte is looked at:
// any content crosses. The digest is read beside the send, in a helper thread that keeps
// at most base::digest_lead ahead of it.
file_send_result extended_server::send_file(connection& conn, file_source& file,
                                            const read_params& params) const {
  const std::uint64_t size = file.size();
  if (params.expect_size && (*params.expect_size != size || params.expect_mtime_ns != file.mtime_ns()))
    return {file_send_status::not_same_file, 0, {}};
  if (params.offset > size) return {file_send_status::offset_past_end, 0, {}};
  if (params.offset > 0 && ::lseek(file.fd(), static_cast<off_t>(params.offset), SEEK_SET) < 0)
    return {file_send_status::seek_failed, errno, {}};
  std::optional<base::file_digest> digest;
  send_progress beside_digest;
  if (params.verify) {
    digest.emplace(file.fd(), size);
    digest->allow(params.offset + base::digest_lead);
    beside_digest = [&digest, &params](std::uint64_t sent) {
      digest->allow(params.offset + sent + base::digest_lead);
    };
  }
  file.watch();
  std::string head(token_suc);
  const std::array<char, file_header_size> header =
      build_file_header({size, file.mtime_ns(), params.offset});
  head.append(header.data(), header.size());
  conn.send_all(head);
  const send_result sent = send_file_exact(conn, file.fd(), size - params.offset, beside_digest);
  switch (sent.status) {
    case send_status::send_failed:
      return {file_send_status::send_failed_cut, sent.error, {}};
    case send_status::read_failed:
    case send_status::marker:  // not looked for
      return {file_send_status::read_failed_told, sent.error, {}};
    case send_status::shrank:
      return {file_send_status::changed_told, 0, {}};
    case send_status::ok:
      break;
  }
  std::string trailer(token_suc);
  if (digest) {
    if (std::optional<file_send_result> failed = take_digest(*digest, trailer)) return *failed;
  }
  if (file.changed()) return {file_send_status::changed_told, 0, {}};
  conn.send_all(trailer);
  return {};
}

// How often a digest read behind an upload's writes may move on: it trails them by at most
// so much.
constexpr std::uint64_t digest_piece = std::uint64_t{8} * 1024 * 1024;

// The end of an upload whose connection was lost after held bytes.
upload_result cut_at(std::uint64_t held, const sized_result& got) {
  return {upload_status::cut, held, got.end == sized_end::failed ? got.error : 0, {}, nullptr};
}

// The digest the client sent after the content, against the one of the file as written:
// nullopt when they are the same.
std::optional<upload_result> check_digest(connection& conn, std::optional<base::file_digest>& digest,
                                          std::uint64_t size) {
  std::string theirs;
  const sized_result got = receive_exact(conn, digest_size, [&theirs](const char* d, std::size_t n) {
    theirs.append(d, n);
    return true;
  });
  if (!got.complete()) {
    digest.reset();
    return cut_at(size, got);
  }
  const base::result<base::sha256_digest, base::digest_error> ours = digest->finish();
  if (!ours) {
    const base::error& why = ours.failure().cause;
    return upload_result{upload_status::digest_unreadable_told, 0, 0,
                         why.call[0] != '\0' ? std::string(why.call) + ": " + std::strerror(why.code)
                                              : why.reason,
                         nullptr};
  }
  if (std::string_view(reinterpret_cast<const char*>(ours->data()), ours->size()) == theirs)
    return std::nullopt;
  return upload_result{upload_status::digest_mismatch_told, 0, 0, {}, nullptr};
}

// "<SUC>" and the offset the content starts from, then exactly the rest of the content
// (and, asked to verify, the client's digest of the whole file). A write that fails still
// takes the rest, so that the session stays in step. The digest is read back from the
// file behind the writes, in a helper thread, from its first byte (a resumed upload is
// verified whole); its reads stop before the file is kept or goes.
upload_result extended_server::receive_upload(connection& conn, int fd, std::uint64_t start,
                                              const upload_declaration& declared) const {
  const std::uint64_t size = declared.size.value_or(0);
  std::optional<base::file_digest> digest;
  send_progress behind_writes;
  if (declared.verify) {
    digest.emplace(fd, size);
    digest->allow(start);
    behind_writes = [&digest, start](std::uint64_t written) { digest->allow(start + written); };
  }
  std::string head(token_suc);
  std::array<char, 8> offset{};
  put_u64(offset, start);
  head.append(offset.data(), offset.size());
  conn.send_all(head);
  const sized_result got = receive_exact_to_file(conn, size - start, fd, sink_refusal::read_on,
                                                 digest_piece, behind_writes);
  if (!got.complete()) {
    digest.reset();
    return cut_at(start + got.bytes, got);
  }
  if (got.write_error != 0) {
    digest.reset();
    // The digest that follows is read, so that the session stays in step.
    if (declared.verify &&
        !receive_exact(conn, digest_size, [](const char*, std::size_t) { return true; }).complete())
      return {upload_status::lost, 0, 0, {}, nullptr};
    return {upload_status::write_failed_told, 0, got.write_error, {}, nullptr};
  }
  if (digest) {
    if (std::optional<upload_result> failed = check_digest(conn, digest, size)) return *failed;
  }
  return {};
}

}  // namespace

std::unique_ptr<server_dialect> make_extended_server_dialect() {
  return std::make_unique<extended_server>();
}

}  // namespace fsrv::protocol
