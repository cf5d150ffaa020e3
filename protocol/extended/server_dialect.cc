#include "protocol/server_dialect.h"

#include <unistd.h>

#include <cerrno>

#include "base/file_digest.h"
#include "protocol/sized_stream.h"
#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

// The extended protocol (protocol/extended.h): 'r' and 'w' carry a parameter block,
// every refusal its reason, every stream its length up front.
class extended_server final : public server_dialect {
 public:
  dialect_abilities abilities() const override { return {true, true, true, true}; }
  framing request_framing() const override { return framing::extended; }
  std::size_t parameters_size(char letter) const override {
    if (letter == 'r') return read_params_size;
    if (letter == 'w') return write_params_size;
    return 0;
  }
  std::optional<read_params> read_parameters(std::string_view block) const override {
    return taken(parse_read_params(block));
  }
  std::optional<write_params> write_parameters(std::string_view block) const override {
    return taken(parse_write_params(block));
  }
  std::string_view login_answer() const override { return token_ext; }
  void send_refusal(connection& conn, const refusal& told) const override {
    conn.send_all(build_refusal(told));
  }
  file_send_result send_file(connection& conn, file_source& file,
                             const read_params& params) const override;

 private:
  template <typename Params>
  static std::optional<Params> taken(const parsed<Params>& p) {
    if (p.status != parse_status::ok) return std::nullopt;
    return p.value;
  }
};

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

}  // namespace

std::unique_ptr<server_dialect> make_extended_server_dialect() {
  return std::make_unique<extended_server>();
}

}  // namespace fsrv::protocol
