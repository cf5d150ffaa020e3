#pragma once

#include <cstddef>

// Writes all n bytes to fd, riding out short writes and EINTR. false with errno set when
// the file takes no more (ENOSPC when a write stores nothing without an error).
bool write_all(int fd, const char* data, std::size_t n);
