/*
 * Turns a file name and the request's conditional and range fields into a 304, a 416, or a head
 * with the span of the file to send after it. The order matters: the file is opened first, since
 * its size and time feed the validators; the conditionals come next and can end the request; a
 * range is looked at last, and only if If-Range agrees. No file bytes are read here: the opened
 * file moves into the reply.
 */
#include "server/http/file_download.h"

#include <sys/stat.h>

#include <cstdio>

#include "server/http/tree_answers.h"
#include "server/http/url_text.h"
#include "server/output.h"
#include "server/servable.h"

namespace fsrv::server::http {

namespace {

// The ETag of a file: its inode, size and modification time, so that any write makes
// another one.
std::string etag_of(const served_download& file) {
  struct stat st{};
  ::fstat(file.fd(), &st);
  // Three 64-bit numbers take at most 48 hex digits; with two dashes, two quotes and the final
  // zero that is 53 bytes.
  char text[80];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(file.size()),
                static_cast<unsigned long long>(file.mtime_ns()));
  return text;
}

struct byte_range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// A single "bytes=" range of a file of size: the range, nullopt for one that cannot be
// satisfied, and ignored (taken as the whole file) when it is no single range at all.
struct range_request {
  // True by default, so a plain {} means "send the whole file"; false with no range means a 416.
  bool ignored = true;
  std::optional<byte_range> range;
};

std::optional<std::uint64_t> decimal(std::string_view text) {
  // Nineteen digits always fit in 64 bits, so the sum below cannot overflow; longer numbers are
  // treated as malformed.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

range_request parse_range(std::string_view value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return {};
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return {};  // several: the whole file
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = value.substr(0, dash);
  const std::string_view to = value.substr(dash + 1);
  // "bytes=-200" asks for the last 200 bytes: 800 to 999 of a file of 1000. A suffix longer than
  // the file gives all of it.
  if (from.empty()) {
    const std::optional<std::uint64_t> suffix = decimal(to);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {false, std::nullopt};
    return {false, byte_range{size - std::min(*suffix, size), size - 1}};
  }
  const std::optional<std::uint64_t> first = decimal(from);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const std::optional<std::uint64_t> given = decimal(to);
    // Checked before the clamp: "9-5" is malformed and ignored, whereas a start past the end must
    // reach the 416 case below.
    if (!given || *given < *first) return {};
    // With a size of 1000, "900-5000" becomes 900 to 999.
    last = std::min(last, *given);
  }
  if (*first >= size) return {false, std::nullopt};
  return {false, byte_range{*first, last}};
}

std::string disposition_of(std::string_view name) {
  // An ASCII fallback for old clients, the exact name in the starred (filename*) form.
  std::string fallback;
  // A quote or backslash would break the quoted string. Replacement is by byte, so a two-byte
  // UTF-8 letter becomes "__".
  for (const char c : name)
    fallback += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '_';
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded_header_value(name);
}

}  // namespace

bool none_match_hits(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(','), list.size());
    std::string_view item = list.substr(0, end);
    // Drops the item and its comma, or just the item when it is the last, so the loop always ends.
    list.remove_prefix(std::min(end + 1, list.size()));
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

reply download(exchange& ex, const std::string& name) {
  download_opening opening = open_for_download(ex.server, name.c_str());
  if (!opening.file) {
    reply out{refusal_of(reason_code_of(opening.refusal), name)};
    if (!opening.refusal.trace.empty()) trace("%s", opening.refusal.trace.c_str());
    return out;
  }
  served_download& file = *opening.file;
  const std::string etag = etag_of(file);
  // HTTP dates hold whole seconds; with the fraction kept, a file would look newer than the
  // Last-Modified it was sent with.
  const std::int64_t mtime = file.mtime_ns() / 1'000'000'000;
  response r;
  r.fields.emplace_back("ETag", etag);
  r.fields.emplace_back("Last-Modified", http_date(mtime));
  r.fields.emplace_back("Accept-Ranges", "bytes");
  // If-None-Match wins when present: even if no tag matches, If-Modified-Since is not consulted.
  bool not_modified = false;
  if (const auto list = ex.reader.field("If-None-Match"))
    not_modified = none_match_hits(*list, etag);
  else if (const auto since = ex.reader.field("If-Modified-Since"))
    if (const std::optional<std::int64_t> date = parse_http_date(*since)) not_modified = mtime <= *date;
  if (not_modified) {
    r.status = 304;
    return {r};
  }
  r.content_type = "application/octet-stream";
  r.fields.emplace_back("Content-Disposition", disposition_of(name));
  std::uint64_t offset = 0;
  std::uint64_t length = file.size();
  const auto range_field = ex.reader.field("Range");
  bool use_range = range_field.has_value();
  // A validator that no longer matches drops the range, so the client gets the whole new file
  // instead of a piece that does not fit its old part.
  if (const auto if_range = ex.reader.field("If-Range"); use_range && if_range) {
    // Strong comparison for an ETag; a date must be the file's own exactly.
    if (if_range->starts_with("\""))
      use_range = *if_range == etag;
    else
      use_range = parse_http_date(*if_range) == std::optional<std::int64_t>(mtime);
  }
  if (use_range) {
    const range_request asked = parse_range(*range_field, file.size());
    if (!asked.ignored) {
      if (!asked.range) {
        response unsatisfiable = refusal(416, "range not satisfiable");
        unsatisfiable.fields.emplace_back("Content-Range", "bytes */" + std::to_string(file.size()));
        return {unsatisfiable};
      }
      offset = asked.range->first;
      // Both ends are inclusive: 800 to 999 is 200 bytes.
      length = asked.range->last - asked.range->first + 1;
      r.status = 206;
      r.fields.emplace_back("Content-Range", "bytes " + std::to_string(asked.range->first) + "-" +
                                                 std::to_string(asked.range->last) + "/" +
                                                 std::to_string(file.size()));
    }
  }
  r.length = length;
  // The file is moved from here, so its size and times must be used before this line.
  return {r, file_part{std::move(file), offset, length}};
}

}  // namespace fsrv::server::http
