// The login checker's channel on arbitrary packets, as a session that has been taken over
// may send them. The decoders take only what the encoders make, byte for byte; and a real
// checker, sent the packet on a channel of its own, answers it with a well-formed answer
// or closes that channel, and still answers good requests (a check, a fingerprint) on
// another one.
// Input: a first byte that picks the decoder or the checker, then the packet.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/unique_fd.h"
#include "fuzz/trace_sink.h"
#include "server/checker_channel.h"
#include "server/login_checker.h"

namespace base = fsrv::base;
namespace server = fsrv::server;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "checker channel: %s\n", what);
  std::abort();
}

// The next packet on fd: its bytes, or nullopt once the checker has closed its end.
std::optional<std::string> next_packet(int fd) {
  // wait_ready rides out the signals libFuzzer's timer sends.
  check(base::wait_ready(fd, POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(10)) == 1,
        "the checker neither answered nor closed");
  std::array<char, 64> bytes{};
  const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  if (got <= 0) return std::nullopt;
  return std::string(bytes.data(), static_cast<std::size_t>(got));
}

// One checker for the whole run, with a password file of one plain entry, removed at the
// end of the run.
struct fuzzed_checker {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("fsrv-fuzz-passwd-" + std::to_string(::getpid()));
  std::optional<server::login_checker> started;

  fuzzed_checker() {
    std::ofstream(path) << "alice secret s\n";
    started = server::login_checker::start({path.string(), 0, 2});
  }
  ~fuzzed_checker() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  fuzzed_checker(const fuzzed_checker&) = delete;
  fuzzed_checker& operator=(const fuzzed_checker&) = delete;
};

// Started before libFuzzer starts threads of its own: a process forked beside other
// threads may find the allocator locked for ever.
fuzzed_checker* running = nullptr;

server::login_checker& checker() {
  check(running && running->started.has_value(), "the checker did not start");
  return *running->started;
}

void round_trip_request(std::string_view packet) {
  const std::optional<server::check_request> request = server::decode_request(packet);
  const std::optional<std::string_view> fingerprinted = server::decode_fingerprint_request(packet);
  check(!(request && fingerprinted), "a packet is two kinds of request");
  std::array<char, server::request_packet_capacity> again{};
  if (request) {
    const std::size_t size = server::encode_request(again, request->user_name, request->password);
    check(std::string_view(again.data(), size) == packet, "a request decodes to another");
  }
  if (fingerprinted) {
    const std::size_t size = server::encode_fingerprint_request(again, *fingerprinted);
    check(std::string_view(again.data(), size) == packet, "a fingerprint request decodes to another");
  }
}

void round_trip_answer(std::string_view packet) {
  if (const std::optional<server::credential_check> answer = server::decode_answer(packet)) {
    const server::answer_packet again = server::encode_answer(*answer);
    check(std::string_view(again.data(), again.size()) == packet, "an answer decodes to another");
  }
  if (const std::optional<server::fingerprint_answer> answer = server::decode_fingerprint_answer(packet)) {
    const server::fingerprint_answer_packet again = server::encode_fingerprint_answer(*answer);
    check(std::string_view(again.data(), again.size()) == packet,
          "a fingerprint answer decodes to another");
  }
}

// The answer a packet of the given kind must get: the size of that kind's answer.
bool answers_its_kind(std::string_view packet, std::string_view answer) {
  if (server::decode_request(packet)) return server::decode_answer(answer).has_value();
  return server::decode_fingerprint_answer(answer).has_value();
}

void send_to_checker(std::string_view packet) {
  const base::unique_fd hostile = checker().open_channel();
  check(hostile.valid(), "no channel");
  if (::send(hostile.get(), packet.data(), packet.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(packet.size())) {
    const std::optional<std::string> answer = next_packet(hostile.get());
    const bool well_formed =
        server::decode_request(packet).has_value() || server::decode_fingerprint_request(packet).has_value();
    check(answer.has_value() == well_formed, "a request answered or closed the wrong way");
    if (answer) check(answers_its_kind(packet, *answer), "a malformed answer");
  }
  const base::unique_fd bystander = checker().open_channel();
  std::array<char, server::request_packet_capacity> good{};
  const std::size_t size = server::encode_request(good, "alice", "secret");
  check(::send(bystander.get(), good.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size),
        "send");
  const std::optional<std::string> answer = next_packet(bystander.get());
  check(answer && server::decode_answer(*answer) &&
            server::decode_answer(*answer)->granted() == 's',
        "the checker stopped answering others");
  const std::size_t fingerprint_size = server::encode_fingerprint_request(good, "alice");
  check(::send(bystander.get(), good.data(), fingerprint_size, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(fingerprint_size),
        "send");
  const std::optional<std::string> fingerprint = next_packet(bystander.get());
  check(fingerprint && server::decode_fingerprint_answer(*fingerprint) &&
            server::decode_fingerprint_answer(*fingerprint)->fingerprint,
        "the checker stopped giving fingerprints to others");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static fuzzed_checker started;
  running = &started;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silence_trace();
  if (size == 0) return 0;
  const std::string_view packet(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: round_trip_request(packet); break;
    case 1: round_trip_answer(packet); break;
    default: send_to_checker(packet); break;
  }
  return 0;
}
