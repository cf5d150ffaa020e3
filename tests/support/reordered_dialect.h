#pragma once

#include <string_view>

#include "protocol/dialects.h"
#include "protocol/tokens.h"

// A dialect of the tests alone: the extended protocol under an offer of its own, whose
// refusals carry their text's length before their code. Linked into a program, it adds
// its row to the table of dialects as that program starts, with no line of the server's
// or the client's own changed: the proof that a dialect is a row and its objects.
namespace fsrv::test {

inline constexpr std::string_view reordered_token{"<XT9>\0", protocol::token_size};

// The row, as the program that links this file has it.
const protocol::dialect_row& reordered_row();

}  // namespace fsrv::test
