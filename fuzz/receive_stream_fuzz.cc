// receive_stream against the plain model of a stream: the content is everything before
// the first end marker, and everything after it is left for the next reader, however the
// bytes are cut into receives. Each record of the input is one receive; the first byte of
// the input says after how many content bytes (times 8) the sink starts refusing, 0 never.
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/records.h"
#include "protocol/connection.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"

namespace base = fsrv::base;
namespace protocol = fsrv::protocol;

namespace {

// Up to this many messages fit a socket pair's buffer, so all can be sent before reading.
constexpr std::size_t max_receives = 200;

void fail(const char* what) {
  std::fprintf(stderr, "receive_stream: %s\n", what);
  std::abort();
}

// Where the expected stream ends: the marker's offset and whether it straddles receives.
struct model_end {
  std::size_t marker = std::string::npos;
  bool split = false;
};

model_end model(const std::vector<std::string_view>& receives, const std::string& all) {
  model_end m;
  m.marker = all.find(protocol::end_marker);
  if (m.marker == std::string::npos) return m;
  // The receive that holds the marker's last byte decides: it started after the marker did.
  const std::size_t last = m.marker + protocol::end_marker.size() - 1;
  std::size_t start = 0;
  for (std::string_view r : receives) {
    if (last < start + r.size()) {
      m.split = m.marker < start;
      break;
    }
    start += r.size();
  }
  return m;
}

std::string read_rest(protocol::connection& conn) {
  std::string rest;
  char buf[4096];
  for (;;) {
    const ssize_t n = conn.receive(buf, sizeof buf);
    if (n <= 0) return rest;
    rest.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t refuse_after = static_cast<std::size_t>(data[0]) * 8;
  const std::vector<std::string_view> receives = split_records(data + 1, size - 1, max_receives);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
  protocol::connection reader{base::unique_fd(pair[0])};
  base::unique_fd writer(pair[1]);
  std::string all;
  for (std::string_view r : receives) {
    if (::send(writer.get(), r.data(), r.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(r.size()))
      fail("send");
    all.append(r);
  }
  writer.reset();

  std::string content;
  const protocol::stream_result result = protocol::receive_stream(reader, [&](const char* p, std::size_t n) {
    if (refuse_after != 0 && content.size() + n > refuse_after) return false;
    content.append(p, n);
    return true;
  });
  const std::string rest = read_rest(reader);

  const model_end m = model(receives, all);
  const std::string expected = all.substr(0, m.marker);
  const std::size_t expected_rest = m.marker == std::string::npos ? 0 : m.marker + protocol::end_marker.size();
  if (content != expected.substr(0, content.size())) fail("content differs from the model");
  if (result.bytes != content.size()) fail("byte count differs from the content handed over");
  if (m.marker == std::string::npos) {
    // A lost connection may swallow the last bytes held as a possible start of the marker.
    if (result.end != protocol::stream_end::closed) fail("a stream without marker did not end as closed");
    if (result.sink_ok && !protocol::end_marker.starts_with(std::string_view(all).substr(content.size())))
      fail("a closed stream lost more than a possible marker start");
    if (!rest.empty()) fail("bytes left after a stream without marker");
    return 0;
  }
  if (result.sink_ok != (content.size() == expected.size())) fail("content cut short");
  if (result.end != (m.split ? protocol::stream_end::split : protocol::stream_end::whole)) fail("wrong end kind");
  if (rest != all.substr(expected_rest)) fail("the bytes after the marker were not left intact");
  return 0;
}
