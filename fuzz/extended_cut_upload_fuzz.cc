// An extended upload whose bytes are cut at any offset, as a network may cut them: the
// client's 'w' request, its parameter block, the content and, when it asks to verify, the
// digest, after a login that offered the extended protocol and was accepted. The input's
// first two bytes pick the offset, its third the form (bit 0: the stream ends there, the
// client gone; otherwise the rest follows in a receive of its own; bit 1: verified), the
// rest is the content. Besides what fuzz/served_session.h checks after every connection,
// the server never stores anything but the whole file: a stream that came whole is stored
// as it was sent, one that ended early leaves nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.h"
#include "fuzz/served_session.h"
#include "fuzz/trace_sink.h"
#include "protocol/extended.h"
#include "protocol/requests.h"

namespace protocol = fsrv::protocol;

namespace {

constexpr std::size_t max_content = 2048;

// Everything the client sends for the upload of content as "up", as our client sends it.
std::string upload_stream(std::string_view content, bool verify) {
  std::array<char, protocol::message_size> request{};
  std::string stream(request.data(), protocol::build_write_request(request, "up"));
  const auto block = protocol::build_write_params({content.size(), verify, false});
  stream.append(block.data(), block.size());
  stream.append(content);
  if (verify) {
    std::optional<fsrv::base::sha256> digest = fsrv::base::sha256::start();
    if (!digest || !digest->update(content.data(), content.size()))
      served_session::fail("sha256");
    const std::optional<fsrv::base::sha256_digest> sum = digest->finish();
    if (!sum) served_session::fail("sha256");
    stream.append(reinterpret_cast<const char*>(sum->data()), sum->size());
  }
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  silence_trace();
  static const served_session::fixture f([] {
    return fsrv::server::server_config{"15001", "passwd"};
  }());
  static const served_session::offered_login l;
  const bool ends_at_cut = (data[2] & 1) != 0;
  const bool verify = (data[2] & 2) != 0;
  const std::string_view content(reinterpret_cast<const char*>(data) + 3,
                                 std::min(size - 3, max_content));
  const std::string stream = upload_stream(content, verify);
  const std::size_t cut = ((std::size_t{data[0]} << 8) | data[1]) % (stream.size() + 1);
  const std::string_view before = std::string_view(stream).substr(0, cut);
  const std::string_view after = std::string_view(stream).substr(cut);
  std::vector<std::string_view> messages = l.messages();
  if (!before.empty()) messages.push_back(before);
  const bool whole = !ends_at_cut || after.empty();
  if (!ends_at_cut && !after.empty()) messages.push_back(after);
  // The login and the bytes before the cut wait in the read-ahead, the rest in the socket.
  served_session::serve(f, messages, 2 + (before.empty() ? 0 : 1));
  const std::filesystem::path stored = f.root / "up";
  std::error_code ec;
  const bool exists = std::filesystem::exists(stored, ec);
  if (exists && served_session::read_text(stored) != content)
    served_session::fail("an upload was stored other than it was sent");
  if (whole && !exists) served_session::fail("an upload that came whole was not stored");
  return 0;
}
