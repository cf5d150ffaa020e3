#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace fsrv::client {

// When to try again after the server said it is busy: waits that double from a quarter
// of a second up to eight, each drawn at random between half of it and all of it, so
// that clients turned away together do not all come back together; none once the next
// would end past the time allowed from the first refusal on.
class busy_retry {
 public:
  using clock = std::chrono::steady_clock;

  busy_retry(std::chrono::seconds allowed, std::uint32_t seed);

  // The wait before the next try, or nullopt when the time allowed is spent.
  std::optional<std::chrono::milliseconds> next_wait(clock::time_point now = clock::now());

  static constexpr std::chrono::milliseconds first{250};
  static constexpr std::chrono::milliseconds longest{8000};

 private:
  std::chrono::seconds allowed_;
  std::optional<clock::time_point> deadline_;
  std::chrono::milliseconds step_ = first;
  std::mt19937 draws_;
};

}  // namespace fsrv::client
