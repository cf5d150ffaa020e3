// The browser page as the server writes it: its built-in assets, sizes in units, and the
// markup the script enhances (escaped, nothing inline).
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "server/http/page.h"
#include "server/http/page_assets.h"

namespace {

using namespace fsrv::server::http;

// Reads in binary mode so that the comparison is byte for byte. A file that can't be opened isn't
// reported here: it comes back as no text at all, which is why the caller also checks that the
// asset isn't empty.
std::string source_file(const std::string& name) {
  std::ifstream in(std::string(FSRV_ASSETS_DIR) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lowercase hex, two digits a byte with the high half first, so 0xAF gives "af". A failed digest
// step raises no assertion here; it yields no digits and is left to the caller's ETag comparison
// to show.
std::string hex_digest(std::string_view bytes) {
  auto digest = fsrv::base::sha256::start();
  if (!digest || !digest->update(bytes.data(), bytes.size())) return "";
  const auto sum = digest->finish();
  if (!sum) return "";
  std::string hex;
  for (const unsigned char c : *sum) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

TEST(PageAssets, EachFileIsBuiltInWithItsTypeAndADigestOfItsBytesAsETag) {
  struct row {
    const char* file;
    const char* type;
  };
  for (const row r : {row{"page.js", "text/javascript; charset=utf-8"},
                      row{"page.css", "text/css; charset=utf-8"}, row{"favicon.svg", "image/svg+xml"}}) {
    SCOPED_TRACE(r.file);
    const auto asset = find_page_asset(std::string("/.fsrv/") + r.file);
    // Stops the whole test, later rows included, because the lines below dereference the asset.
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->bytes, source_file(r.file));
    EXPECT_FALSE(asset->bytes.empty());
    EXPECT_EQ(asset->content_type, r.type);
    // The ETag's double quotes are part of its value. Between them stand the first 32 hex digits,
    // 16 of the 32 bytes of the SHA-256.
    EXPECT_EQ(asset->etag, "\"" + hex_digest(asset->bytes).substr(0, 32) + "\"");
  }
}

TEST(PageAssets, NoOtherPathFindsOne) {
  // Near misses: the bare prefix, a trailing slash, a missing prefix or leading slash, other
  // letter case, a name cut short, and the login form's own path.
  for (const char* path : {"/.fsrv/", "/.fsrv/page.js/", "/page.js", ".fsrv/page.js", "/.fsrv/PAGE.JS",
                           "/.fsrv/page.j", "/.fsrv/login", ""}) {
    EXPECT_FALSE(find_page_asset(path)) << path;
  }
}

TEST(PageSizes, BytesThenBinaryUnitsWithADecimalBelowTen) {
  struct row {
    std::uint64_t bytes;
    const char* shown;
  };
  // The rows sit on the rounding edges. 10188 / 1024 is 9.949, shown as 9.9, while 10189 / 1024 is
  // 9.9502, which would round to 10.0 and so loses its decimal. The unit is chosen before
  // rounding: 1048575 is still below 1 MiB, hence "1024 KiB".
  for (const row r : {row{0, "0 B"}, row{1, "1 B"}, row{1023, "1023 B"}, row{1024, "1.0 KiB"},
                      row{1536, "1.5 KiB"}, row{10188, "9.9 KiB"}, row{10189, "10 KiB"},
                      row{307200, "300 KiB"}, row{1048575, "1024 KiB"}, row{1048576, "1.0 MiB"},
                      row{std::uint64_t{1} << 30, "1.0 GiB"}, row{UINT64_MAX, "16 EiB"}}) {
    EXPECT_EQ(human_size(r.bytes), r.shown) << r.bytes;
  }
}

// Nothing the page carries may run or style inline: the Content-Security-Policy refuses it.
void expect_nothing_inline(const std::string& page) {
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase))) << page;
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\sstyle\s*=)", std::regex::icase))) << page;
  EXPECT_FALSE(std::regex_search(page, std::regex("<style", std::regex::icase))) << page;
  // A named object because the iterator keeps a pointer to the regex while it walks the page. An
  // escaped name can't match, having &lt; in place of the bracket; one left unescaped would count
  // as a second script.
  const std::regex script("<script[^>]*>");
  int scripts = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(it->str(), R"(<script src="/.fsrv/page.js" defer>)");
    ++scripts;
  }
  EXPECT_EQ(scripts, 1);
}

TEST(PageMarkup, NamesAreTextAndTheirLinksEncoded) {
  page_view view;
  view.user = "<b>eve</b>";
  view.special = true;
  // One name with every character that needs care. The backslash tells the two encodings apart:
  // %5C in the link, unchanged in the text.
  view.entries = {{"<script>x<\\script> & \"it's\".txt", '-', 307200, 1798848000},
                  {"sub dir", 'd', 4096, 0}};
  const std::string page = render_listing_page(view);
  EXPECT_NE(page.find("<strong>&lt;b&gt;eve&lt;/b&gt;</strong>"), std::string::npos);
  // The row carries the raw byte count and seconds as data attributes, beside the cells with the
  // readable forms.
  EXPECT_NE(page.find(R"(<tr data-size="307200" data-mtime="1798848000"><td class="name"><a href="/)"
                      R"(%3Cscript%3Ex%3C%5Cscript%3E%20%26%20%22it%27s%22.txt">)"
                      R"(&lt;script&gt;x&lt;\script&gt; &amp; &quot;it&#39;s&quot;.txt</a>)"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find(R"(<td class="num" title="307200 bytes">300 KiB</td>)"), std::string::npos);
  // 1798848000 seconds after the epoch is exactly midnight UTC on 2 January 2027.
  EXPECT_NE(page.find(R"(<time datetime="2027-01-02T00:00:00Z">2027-01-02 00:00 UTC</time>)"), std::string::npos);
  // Only files are links; a directory says what it is.
  EXPECT_NE(page.find(R"(<td class="name"><span>sub dir/</span></td>)"), std::string::npos);
  EXPECT_NE(page.find(R"(id="picker")"), std::string::npos);
  // The note for an empty listing is in the markup even when there are entries, only hidden.
  EXPECT_NE(page.find(R"(<p id="empty" class="empty" hidden>)"), std::string::npos);
  expect_nothing_inline(page);
}

TEST(PageMarkup, OnlyASpecialUserIsOfferedThePicker) {
  page_view view;
  view.user = "bob";
  const std::string page = render_listing_page(view);
  // Looks for the bare word, not the id, so that no other mention of it gets through either.
  EXPECT_EQ(page.find("picker"), std::string::npos);
  EXPECT_NE(page.find(R"(id="uploads")"), std::string::npos);  // where a refusal is told
  EXPECT_NE(page.find(R"(<p id="empty" class="empty">)"), std::string::npos);
  expect_nothing_inline(page);
}

TEST(PageMarkup, TheLoginFormShowsTheRefusalEscapedAndPostsWithoutScript) {
  const std::string refused = render_login_page("wrong <user> or password");
  EXPECT_NE(refused.find(R"(<p id="reason" class="reason" role="alert">wrong &lt;user&gt; or password</p>)"),
            std::string::npos);
  EXPECT_NE(refused.find(R"(<form method="post" action="/.fsrv/login" id="login">)"), std::string::npos);
  EXPECT_NE(refused.find(R"(name="user")"), std::string::npos);
  EXPECT_NE(refused.find(R"(name="password" type="password")"), std::string::npos);
  expect_nothing_inline(refused);
  // Without a refusal the paragraph stays in the form, hidden and with no text, rather than being
  // left out.
  const std::string fresh = render_login_page("");
  EXPECT_NE(fresh.find(R"(<p id="reason" class="reason" role="alert" hidden></p>)"), std::string::npos);
  expect_nothing_inline(fresh);
}

}  // namespace
