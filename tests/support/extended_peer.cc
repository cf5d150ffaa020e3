/*
 * Plays the client's side of the protocol over one connection and returns the server's answers as
 * values that tell acceptance, refusal and a broken exchange apart. A call sends its request,
 * reads the status and then just the bytes which that status promises, so the next call starts at
 * the next answer. Logging in with the extensions offered comes first: it sets the flag that
 * decides whether a refusal is read with a body. Receives are bounded by the peer's timeout.
 */
#include "support/extended_peer.h"

#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "protocol/requests.h"
#include "protocol/tokens.h"

namespace fsrv::test {

namespace {

using clock_type = std::chrono::steady_clock;

ext_status lost() {
  ext_status s;
  s.lost = true;
  return s;
}

// The length comes from the builder, not from a search for a terminator, so NUL bytes inside the
// request are kept.
std::string request(std::size_t (*build)(std::span<char>, std::string_view), std::string_view text) {
  std::array<char, protocol::max_request_name + 16> buf{};
  return std::string(buf.data(), build(buf, text));
}

}  // namespace

// The result is the raw digest bytes, not hexadecimal text, and is empty if hashing failed.
std::string sha256_text(std::string_view bytes) {
  const std::optional<base::sha256_digest> d =
      base::sha256_of({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
  return d ? std::string(reinterpret_cast<const char*>(d->data()), d->size()) : std::string();
}

// One deadline covers all n bytes. A timeout, a close or an error gives a shorter string, so
// callers compare its size with what they asked for.
std::string extended_peer::take(std::size_t n) {
  std::string got(n, '\0');
  std::size_t have = 0;
  const auto deadline = clock_type::now() + timeout_;
  while (have < n) {
    const std::optional<ssize_t> r = conn_.receive_by(got.data() + have, n - have, deadline);
    if (!r || *r <= 0) break;
    have += static_cast<std::size_t>(*r);
  }
  got.resize(have);
  return got;
}

bool extended_peer::take_content(std::uint64_t n, std::string* kept) {
  std::string block(std::size_t{1} << 20, '\0');
  while (n > 0) {
    // Never asks for more than is left, so the trailer after the content stays unread. For n =
    // 1,500,000, full receives would take 1,048,576 bytes and then 451,424.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
    // However long the whole takes, no wait for the next bytes is longer than the limit.
    const std::optional<ssize_t> r =
        conn_.receive_by(block.data(), want, clock_type::now() + timeout_);
    if (!r || *r <= 0) return false;
    if (kept) kept->append(block.data(), static_cast<std::size_t>(*r));
    n -= static_cast<std::uint64_t>(*r);
  }
  return true;
}

// True on end of stream or a receive error; false if a byte arrives, which is then consumed, or if
// the receive gives no result.
bool extended_peer::closed() {
  char byte = 0;
  const std::optional<ssize_t> r =
      conn_.receive_by(&byte, 1, clock_type::now() + timeout_);
  return r && *r <= 0;
}

ext_status extended_peer::read_status(std::string_view accept) {
  ext_status s;
  s.raw = take(protocol::token_size);
  if (s.raw == accept) {
    s.ok = true;
    return s;
  }
  // Anything but the expected token or "<ERR>", a token cut short included, counts as a lost
  // exchange.
  if (s.raw != protocol::token_err) {
    s.lost = true;
    return s;
  }
  if (!extended_) return s;  // a plain "<ERR>" carries nothing more
  std::string body = take(2);
  // The second byte is the length of what follows. Where char is signed, a length of 200 would
  // read as -56 and turn into a huge size without the cast.
  if (body.size() == 2) body += take(static_cast<unsigned char>(body[1]));
  const protocol::parsed<protocol::refusal> parsed = protocol::parse_refusal_body(body);
  if (parsed.status != protocol::parse_status::ok || parsed.used != body.size()) {
    s.lost = true;
    return s;
  }
  s.refusal = parsed.value;
  return s;
}

ext_status extended_peer::user(std::string_view name, bool offer) {
  std::array<char, protocol::message_size> buf{};
  const std::size_t n = offer ? protocol::build_offering_user_request(buf, name)
                              : protocol::build_user_request(buf, name);
  if (!send({buf.data(), n})) return lost();
  const ext_status s = read_status(protocol::token_ext);
  // Set only after the status is read, so a refusal of the first offer is taken as a plain one.
  // Once true it stays true, and a later refusal is read with its body.
  extended_ = extended_ || s.ok;
  return s;
}

ext_status extended_peer::password(std::string_view password) {
  if (!send(request(protocol::build_password_request, password))) return lost();
  return read_status();
}

// The password is sent only if the name was accepted.
bool extended_peer::log_in(std::string_view name, std::string_view password) {
  return user(name).ok && this->password(password).ok;
}

// Sends the request and its parameter block in one piece, then reads the fixed number of bytes
// that follow an acceptance. On a refusal after is left alone; if fewer bytes come, the status is
// lost.
ext_status extended_peer::exchange(std::size_t (*build)(std::span<char>, std::string_view),
                                   std::string_view name, std::span<const char> block,
                                   std::size_t then, std::string& after) {
  if (!send(request(build, name) + std::string(block.data(), block.size()))) return lost();
  const ext_status s = read_status();
  if (!s.ok) return s;
  after = take(then);
  return after.size() == then ? s : lost();
}

ext_status extended_peer::request_download(std::string_view name,
                                           const protocol::read_params& params,
                                           protocol::file_header& header) {
  std::string after;
  const ext_status s = exchange(protocol::build_read_request, name,
                                protocol::build_read_params(params), protocol::file_header_size,
                                after);
  if (!s.ok) return s;
  const protocol::parsed<protocol::file_header> parsed = protocol::parse_file_header(after);
  header = parsed.value;
  return parsed.status == protocol::parse_status::ok ? s : lost();
}

ext_download extended_peer::download(std::string_view name, const protocol::read_params& params,
                                     bool keep) {
  ext_download d;
  d.answer = request_download(name, params, d.header);
  if (!d.answer.ok) return d;
  // Only the part from the offset on is sent: size 100 with offset 40 leaves 60 bytes to read.
  const std::uint64_t length = d.header.size - d.header.offset;
  if (!take_content(length, keep ? &d.content : nullptr)) {
    d.trailer.lost = true;
    return d;
  }
  d.content_bytes = length;
  d.trailer = read_status();
  // The digest comes after an accepting trailer and must be taken here, or its bytes would be read
  // as the next answer.
  if (d.trailer.ok && params.verify) d.digest = take(protocol::digest_size);
  return d;
}

ext_status extended_peer::request_upload(std::string_view name,
                                         const protocol::write_params& params,
                                         std::uint64_t& start) {
  std::string offset;
  const ext_status s = exchange(protocol::build_write_request, name,
                                protocol::build_write_params(params), 8, offset);
  // exchange returns ok only with all eight bytes in hand, so the fixed-size span is within the
  // string. On a refusal start keeps its old value.
  if (s.ok) start = protocol::get_u64(std::span<const char, 8>(offset.data(), 8));
  return s;
}

ext_upload extended_peer::upload(std::string_view name, std::string_view content,
                                 protocol::write_params params, std::optional<std::string> digest) {
  ext_upload u;
  // Replaces whatever size the caller put in params.
  params.size = content.size();
  u.answer = request_upload(name, params, u.start);
  if (!u.answer.ok) return u;
  // The digest covers the whole content, even when the server asks for only the end of it. A
  // digest passed in is sent as it is, so a test can send one that does not match.
  if (params.verify && !digest) digest = sha256_text(content);
  // With 20 bytes of content, a start of 12 sends the last 8. A start of 50 is cut to 20 and sends
  // none, where substr would otherwise throw.
  if (!send(content.substr(std::min<std::uint64_t>(u.start, content.size()))) ||
      (params.verify && !send(*digest))) {
    u.stored.lost = true;
    return u;
  }
  u.stored = read_status();
  return u;
}

std::string listing_frame(std::string_view body) {
  const std::array<char, protocol::listing_frame_header> header =
      protocol::build_frame_header(static_cast<std::uint32_t>(body.size()));
  return std::string(header.data(), header.size()) + std::string(body);
}

// Packs whole entries into frames: one that would take the body over the limit opens a new frame,
// and one that fills it exactly still fits. With no entries the result is just the empty closing
// frame and the trailer.
std::string framed_listing(const std::vector<protocol::listing_entry>& entries, bool details,
                           std::string_view trailer) {
  std::string out;
  std::string body;
  for (const protocol::listing_entry& e : entries) {
    std::string entry;
    EXPECT_TRUE(protocol::append_listing_entry(entry, e, details)) << e.name;
    if (body.size() + entry.size() > protocol::max_listing_frame) {
      out += listing_frame(body);
      body.clear();
    }
    body += entry;
  }
  if (!body.empty()) out += listing_frame(body);
  return out + listing_frame("") + std::string(trailer);
}

ext_listing extended_peer::list(const protocol::list_params& params) {
  ext_listing l;
  std::array<char, protocol::short_request_size> buf{};
  std::string request(buf.data(), protocol::build_list_request(buf));
  request.append(protocol::build_list_params(params).data(), protocol::list_params_size);
  if (!send(request)) {
    l.answer.lost = true;
    return l;
  }
  l.answer = read_status();
  if (!l.answer.ok) return l;
  // Each frame takes at least its header: the loop ends with the connection's bytes.
  for (;;) {
    // A connection that ends or stalls before the closing frame gives a short header, and the
    // listing is reported as malformed.
    const std::string header = take(protocol::listing_frame_header);
    if (header.size() != protocol::listing_frame_header) {
      l.malformed = true;
      return l;
    }
    const std::uint32_t n = protocol::get_frame_length(
        std::span<const char, protocol::listing_frame_header>(header.data(), header.size()));
    // A length of zero closes the listing and is not counted as a frame.
    if (n == 0) break;
    ++l.frames;
    // Checked before the body is taken, because take allocates the full length at once.
    if (n > protocol::max_listing_frame) {
      l.malformed = true;
      return l;
    }
    const std::string body = take(n);
    const protocol::parsed<std::vector<protocol::listing_entry>> parsed =
        protocol::parse_listing(body, params.details);
    // Entries of earlier frames stay in the result, but the rest of the answer is left unread on
    // the connection.
    if (body.size() != n || parsed.status != protocol::parse_status::ok) {
      l.malformed = true;
      return l;
    }
    l.entries.insert(l.entries.end(), parsed.value.begin(), parsed.value.end());
  }
  l.trailer = read_status();
  return l;
}

// Only sends the request; closed() can then tell whether the server ended the connection.
bool extended_peer::quit() {
  std::array<char, protocol::short_request_size> buf{};
  return send({buf.data(), protocol::build_quit_request(buf)});
}

}  // namespace fsrv::test
