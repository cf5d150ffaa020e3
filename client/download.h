#pragma once

#include <optional>
#include <string>

#include "client/command_result.h"
#include "client/file_prompt.h"
#include "client/session.h"

namespace fsrv::client {

// Asks for names and downloads each file until 'q' or a refusal (nullopt: back to the
// menu), the end of input or a lost connection.
std::optional<session_ending> receive_file(client_context& context);

// Downloads the one file name as typed at the prompt ("q": back to the menu).
step_result download_file(client_context& context, const std::string& name);

// What becomes of the part an earlier download of the local file left, in a session
// that keeps parts
// (LOCAL.part): continued (--resume), asked about (the menu), or set aside for a fresh
// download.
enum class part_choice { fresh, resume, ask };

// Downloads the server's file name into the local file local (a name that fits a
// request). The local file is checked before the request goes out, and replaced only once
// the download has arrived whole (and, verified, with the server's digest).
command_result download(client_context& context, const std::string& name, const std::string& local,
                        part_choice part = part_choice::fresh);

}  // namespace fsrv::client
