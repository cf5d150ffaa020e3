#pragma once

#include <optional>
#include <string_view>

#include "protocol/extended.h"
#include "server/handler.h"

namespace fsrv::server {

// The parameter block of an 'r' or 'w' request: nothing in a plain session; in an
// extended one the parameters, or the refusal of a block that is malformed.
template <typename Params>
struct request_parameters {
  std::optional<Params> params;
  std::optional<outcome> refusal;
};

template <typename Params>
request_parameters<Params> take_parameters(const request_state& state,
                                           protocol::parsed<Params> (*parse)(std::string_view)) {
  using protocol::reason_code;
  if (!state.login.extended) return {};
  const protocol::parsed<Params> parsed = parse(state.parameters);
  if (parsed.status != protocol::parse_status::ok)
    return {std::nullopt, refused({reason_code::bad_request, "malformed parameters"})};
  return {parsed.value, std::nullopt};
}

}  // namespace fsrv::server
