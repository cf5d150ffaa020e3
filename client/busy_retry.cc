/*
 * Each granted wait doubles the step for the next call, while the deadline stays where the first
 * call put it.
 */
#include "client/busy_retry.h"

#include <algorithm>

namespace fsrv::client {

busy_retry::busy_retry(std::chrono::seconds allowed, std::uint32_t seed)
    : allowed_(allowed), draws_(seed) {}

std::optional<std::chrono::milliseconds> busy_retry::next_wait(clock::time_point now) {
  if (!deadline_) deadline_ = now + allowed_;
  std::uniform_int_distribution<std::chrono::milliseconds::rep> between(step_.count() / 2,
                                                                        step_.count());
  const std::chrono::milliseconds wait(between(draws_));
  // A wait ending exactly at the deadline is granted; a refusal leaves step_ unchanged.
  if (now + wait > *deadline_) return std::nullopt;
  step_ = std::min(step_ * 2, longest);
  return wait;
}

}  // namespace fsrv::client
