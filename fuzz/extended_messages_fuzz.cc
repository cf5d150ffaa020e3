// The extended protocol's parsers on arbitrary bytes, as a peer may send them: a parser
// never takes more bytes than it was given, and whatever it reads whole is what the
// builder makes of the value read, byte for byte, so no two byte forms mean the same.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/extended.h"

namespace protocol = fsrv::protocol;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "extended messages: %s\n", what);
  std::abort();
}

template <typename T>
bool taken(const protocol::parsed<T>& p, std::string_view bytes) {
  return p.used <= bytes.size() && (p.status == protocol::parse_status::ok || p.used == 0);
}

template <std::size_t N>
std::string_view view(const std::array<char, N>& a) {
  return {a.data(), N};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the parser, the rest is the message.
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      const auto p = protocol::parse_refusal_body(bytes);
      check(taken(p, bytes), "refusal: used");
      if (p.status == protocol::parse_status::ok)
        check(protocol::build_refusal(p.value).substr(protocol::token_size) ==
                  bytes.substr(0, p.used),
              "refusal: does not rebuild");
      break;
    }
    case 1: {
      const auto p = protocol::parse_read_params(bytes);
      check(taken(p, bytes), "read params: used");
      // Without the identity flag its two fields are not read, so they rebuild as zero.
      if (p.status == protocol::parse_status::ok) {
        std::string expected(bytes.substr(0, p.used));
        if (!p.value.expect_size) expected.replace(10, 16, 16, '\0');
        check(view(protocol::build_read_params(p.value)) == expected, "read params: rebuild");
      }
      break;
    }
    case 2: {
      const auto p = protocol::parse_write_params(bytes);
      check(taken(p, bytes), "write params: used");
      if (p.status == protocol::parse_status::ok)
        check(view(protocol::build_write_params(p.value)) == bytes.substr(0, p.used),
              "write params: rebuild");
      break;
    }
    case 3: {
      const auto p = protocol::parse_file_header(bytes);
      check(taken(p, bytes), "file header: used");
      if (p.status == protocol::parse_status::ok) {
        check(p.value.offset <= p.value.size, "file header: offset past the size");
        check(view(protocol::build_file_header(p.value)) == bytes.substr(0, p.used),
              "file header: rebuild");
      }
      break;
    }
    case 4: {
      const auto p = protocol::parse_listing(bytes);
      check(taken(p, bytes), "listing: used");
      check(p.status != protocol::parse_status::incomplete, "listing: a whole listing is never incomplete");
      if (p.status == protocol::parse_status::ok) {
        std::string rebuilt;
        for (const protocol::listing_entry& e : p.value)
          check(protocol::append_listing_entry(rebuilt, e), "listing: entry not rebuilt");
        check(rebuilt == bytes, "listing: rebuild");
      }
      break;
    }
    case 5: {
      // Taken entry by entry as it arrives, a listing reads as it does whole; an entry
      // cut short is incomplete, never another entry.
      const auto whole = protocol::parse_listing(bytes);
      std::size_t at = 0;
      std::size_t count = 0;
      for (;;) {
        const std::string_view rest = bytes.substr(at);
        const auto e = protocol::parse_listing_entry(rest);
        check(taken(e, rest), "listing entry: used");
        if (e.status != protocol::parse_status::ok) {
          check(whole.status != protocol::parse_status::ok || rest.empty(),
                "listing entry: a whole listing read otherwise");
          if (e.status == protocol::parse_status::incomplete && !rest.empty())
            check(protocol::parse_listing_entry(rest.substr(0, rest.size() - 1)).status ==
                      protocol::parse_status::incomplete,
                  "listing entry: less of it is not incomplete");
          break;
        }
        std::string rebuilt;
        check(protocol::append_listing_entry(rebuilt, e.value), "listing entry: not rebuilt");
        check(rebuilt == rest.substr(0, e.used), "listing entry: rebuild");
        if (whole.status == protocol::parse_status::ok)
          check(count < whole.value.size() && whole.value[count].name == e.value.name,
                "listing entry: not the whole listing's");
        at += e.used;
        ++count;
      }
      if (whole.status == protocol::parse_status::ok)
        check(count == whole.value.size(), "listing entry: not all the whole listing's");
      break;
    }
    case 6: {
      const auto p = protocol::parse_list_params(bytes);
      check(taken(p, bytes), "list params: used");
      if (p.status == protocol::parse_status::ok)
        check(view(protocol::build_list_params(p.value)) == bytes.substr(0, p.used),
              "list params: rebuild");
      break;
    }
    case 7: {
      // A frame of names alone.
      const auto p = protocol::parse_listing(bytes, false);
      check(taken(p, bytes), "names: used");
      check(p.status != protocol::parse_status::incomplete, "names: a whole frame is never incomplete");
      if (p.status == protocol::parse_status::ok) {
        std::string rebuilt;
        for (const protocol::listing_entry& e : p.value)
          check(protocol::append_listing_entry(rebuilt, e, false), "names: entry not rebuilt");
        check(rebuilt == bytes, "names: rebuild");
      }
      break;
    }
  }
  return 0;
}
