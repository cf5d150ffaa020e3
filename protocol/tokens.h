#pragma once

#include <cstddef>
#include <string_view>

namespace fsrv::protocol {

// The four protocol tokens as they travel: five characters and their NUL.
inline constexpr std::size_t token_size = 6;
inline constexpr std::string_view token_suc{"<SUC>\0", token_size};
inline constexpr std::string_view token_err{"<ERR>\0", token_size};
inline constexpr std::string_view token_eoc{"<EOC>\0", token_size};
inline constexpr std::string_view token_eof{"<EOF>\0", token_size};

// The six bytes that end every stream.
inline constexpr std::string_view end_marker = token_eof;

// The five characters of "<EOC>" without its NUL, as the server looks for them in a request.
inline constexpr std::string_view eoc_text{"<EOC>"};

}  // namespace fsrv::protocol
