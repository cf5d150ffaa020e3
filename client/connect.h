#pragma once

#include <netinet/in.h>

#include <optional>
#include <span>

#include "protocol/unique_fd.h"

// The address in dotted-decimal IPv4 form ("192.168.1.7"); nullopt for anything else.
std::optional<in_addr> parse_ipv4(const char* text);

// Consults the port announcer on port 15000 of host, waits, and connects to the file
// service on port 15001 of the same host, tracing each step. The announcer's reply is
// received into message. Returns the connected socket, or an invalid one (the reason
// printed) when either connection could not be made.
unique_fd connect_to_server(const in_addr& host, std::span<char> message);
