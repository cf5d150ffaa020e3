// The texts the HTTP front end writes and reads: JSON strings, HTML, request targets,
// forms, names in links and in Content-Disposition, HTTP dates.
#include <string>

#include <gtest/gtest.h>

#include "server/http/json_text.h"
#include "server/http/page.h"
#include "server/http/response.h"
#include "server/http/url_text.h"

namespace fsrv::server::http {

namespace {

// The appender writes the surrounding quotes as well, so the expected strings below include them.
std::string json(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

TEST(JsonText, EscapesWhatJsonAndHtmlGiveAMeaningTo) {
  struct row {
    std::string in;
    std::string out;
  };
  const row rows[] = {
      {"plain.txt", R"("plain.txt")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {std::string("nl\ntab\tnul\0del\x7f", 15), R"("nl\u000atab\u0009nul\u0000del\u007f")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},   // UTF-8 as it is
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},               // line breaks to JavaScript
      {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},                          // not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                                // an overlong '/'
  };
  for (const row& r : rows) EXPECT_EQ(json(r.in), r.out) << r.in;
}

TEST(PageText, EscapesNamesInTextAndInLinks) {
  EXPECT_EQ(html_escaped(R"(<a href="x">'&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  // The same name is escaped twice over by context: "a b&c" is percent-encoded in the href and
  // HTML-escaped in the link text.
  const std::string page = render_listing_page({"al<ice", true, {{"a b&c", '-', 3, 0}, {"dir", 'd', 0, 0}}});
  EXPECT_NE(page.find(R"(<a href="/a%20b%26c">a b&amp;c</a>)"), std::string::npos) << page;
  EXPECT_NE(page.find("al&lt;ice"), std::string::npos);
  EXPECT_NE(page.find("dir/"), std::string::npos);
  EXPECT_NE(render_login_page("<bad>").find("&lt;bad&gt;"), std::string::npos);
}

TEST(UrlText, ReadsTargetsInOriginFormOnly) {
  struct row {
    std::string target;
    bool path;
    std::vector<std::string> segments;
  };
  // Segments are split before they are decoded, so "/a%2fb" is one segment holding a slash while
  // "/a/b" is two. A decoded ".." comes back as an ordinary segment, and the query is left out.
  const row rows[] = {
      {"/", true, {}},
      {"/a%20b?x=1", true, {"a b"}},
      {"/%2e%2e", true, {".."}},
      {"/a%2fb", true, {"a/b"}},
      {"/a/b", true, {"a", "b"}},
      {"http://host/a", false, {}},
      {"host:80", false, {}},
      {"*", false, {}},
      {"/a%zz", false, {}},
  };
  for (const row& r : rows) {
    const std::optional<request_path> p = parse_target(r.target);
    ASSERT_EQ(p.has_value(), r.path) << r.target;
    // Rejected targets match their row too, but have no value to dereference.
    if (p) {
      EXPECT_EQ(p->segments, r.segments) << r.target;
    }
  }
  // %00 decodes to a real NUL, so the expected string needs its length to keep the "b".
  EXPECT_EQ(parse_target("/a%00b")->segments[0], std::string("a\0b", 3));
}

TEST(UrlText, ReadsFormFieldsAndEncodesNames) {
  // Fields are separated before decoding; otherwise the %26 in the password would end the value at
  // "p".
  EXPECT_EQ(form_field("user=al+ice&password=p%26w%3D", "password"), "p&w=");
  EXPECT_EQ(form_field("user=al+ice&password=p%26w%3D", "user"), "al ice");
  EXPECT_EQ(form_field("user=x", "password"), std::nullopt);
  EXPECT_EQ(encoded_segment("a b/c%"), "a%20b%2Fc%25");
  // RFC 5987: attr-char stays, everything else is percent-encoded.
  EXPECT_EQ(encoded_header_value("r\xc3\xa9sum\xc3\xa9 (1).pdf"), "r%C3%A9sum%C3%A9%20%281%29.pdf");
  // In an extended header value the apostrophe delimits charset and language, and a semicolon
  // starts the next parameter, so neither may appear raw.
  EXPECT_EQ(encoded_header_value("a'b\"c;d"), "a%27b%22c%3Bd");
}

TEST(ResponseText, WritesAndReadsHttpDates) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  // Only the fixed-length GMT form is read: the older dashed form gives nullopt, and so does
  // trailing text after a valid date.
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::nullopt);
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT junk"), std::nullopt);
}

}  // namespace

}  // namespace fsrv::server::http
