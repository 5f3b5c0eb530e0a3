/*
 * Runs the address reader and the form decoder over tables of literal inputs, one table and one
 * loop to a test. Accepted addresses are checked on the path and query they give, refused ones
 * only on giving no result, and form texts on the whole list of pairs. Each check prints the row's
 * label or input, because the loop's line number alone would not tell which row failed.
 */
#include "core/codes/web_address.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

TEST(ParseHttpAddress, PathAndQueryAsBrowsersWriteThem) {
  struct Case {
    const char* what;
    // Read as a C string, so an input ends at its first NUL. A hex escape takes in every hex digit
    // after it, so the row with \x1D before a B is written as two joined literals: in one piece
    // the B would become part of the escape.
    const char* in;
    // The exact serialised text. For /x/./y/../z/%2e%2E/w the single dot goes, the first double
    // dot removes y, and the escaped one counts as a double dot too and removes z, which leaves
    // /x/w.
    const char* path;
    // None and an empty text are different results: an address that ends in a bare "?" must give
    // "", one without "?" must give none.
    std::optional<std::string> query;
  } cases[] = {
      {"digital link", "https://id.gs1.org/01/06221234567890/10/AB12?21=S+1&17=261231",
       "/01/06221234567890/10/AB12", "21=S+1&17=261231"},
      {"no path", "http://example.org", "/", std::nullopt},
      {"empty query", "http://example.org/a?", "/a", ""},
      {"fragment dropped", "https://a.b/01/1#x?y", "/01/1", std::nullopt},
      {"query before fragment", "https://a.b/x?10=A#frag", "/x", "10=A"},
      {"upper-case scheme and host", "HTTPS://ID.GS1.ORG/01/1", "/01/1", std::nullopt},
      {"user info and port", "https://user:pw@a.b:8443/p", "/p", std::nullopt},
      {"empty port", "http://a.b:/p", "/p", std::nullopt},
      {"extra slashes before the host", "https:////a.b/p", "/p", std::nullopt},
      {"backslashes are slashes", "https://a.b\\01\\123", "/01/123", std::nullopt},
      {"percent-escapes kept", "https://a.b/10/A%20B", "/10/A%20B", std::nullopt},
      {"spaces and quotes encoded in the path", "https://a.b/10/A B\"<>`{}^", "/10/A%20B%22%3C%3E%60%7B%7D%5E",
       std::nullopt},
      {"non-ASCII encoded as UTF-8", "https://a.b/\u00E9", "/%C3%A9", std::nullopt},
      {"query set", "https://a.b/?a='b c\"", "/", "a=%27b%20c%22"},
      {"query keeps braces", "https://a.b/?a={}", "/", "a={}"},
      {"dot segments", "https://a.b/x/./y/../z/%2e%2E/w", "/x/w", std::nullopt},
      {"trailing dot segment", "https://a.b/x/..", "/", std::nullopt},
      {"double dot at the root", "https://a.b/../x", "/x", std::nullopt},
      {"tabs and line breaks removed", "https://a.b/1\t0/A\nB\r", "/10/AB", std::nullopt},
      {"trailing control characters cut", "https://a.b/10/AB\x1D \x01", "/10/AB", std::nullopt},
      {"inner control character encoded", "https://a.b/10/A\x1D" "B", "/10/A%1DB", std::nullopt},
      {"ipv4 host", "http://192.168.1.10:8000/x", "/x", std::nullopt},
      {"ipv4 in hex and short form", "http://0x7f.1/x", "/x", std::nullopt},
      {"ipv6 host", "http://[::1]:80/x", "/x", std::nullopt},
      {"ipv6 with ipv4 tail", "http://[::ffff:192.168.0.1]/x", "/x", std::nullopt},
      {"internationalised host", "https://\u0645\u062B\u0627\u0644.\u0645\u0635\u0631/01/1", "/01/1",
       std::nullopt},
      {"percent-encoded host", "https://%61.b/x", "/x", std::nullopt},
      {"hyphens anywhere in a label", "https://-a-.b/x", "/x", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = parse_http_address(c.in);
    // Ends the test at the first address refused, since the two checks below dereference the
    // result; those only record a mismatch and let the loop go on.
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->path, c.path) << c.what;
    EXPECT_EQ(got->query, c.query) << c.what;
  }
}

TEST(ParseHttpAddress, RejectsWhatBrowsersReject) {
  // Two of the number rows are less plain: 999999999999 is above 4294967295, the largest 32-bit
  // address, and 09 fails because a leading 0 means octal, which has no digit 9.
  const char* texts[] = {
      "https://",                       // no host
      "https:///",                      // no host after the slashes
      "https://user@/x",                // user info without a host
      "https://a.b:99999/x",            // port out of range
      "https://a.b:8o/x",               // port not a number
      "https://:80/x",                  // empty host before the port
      "https://a b/x",                  // space in the host
      "https://a<b/x",                  // forbidden character
      "https://a%zz/x",                 // a percent sign left in the host
      "https://a%2Fb/x",                // a slash once decoded
      "https://a^b/x",
      "https://a|b/x",
      "https://1.2.3.256/x",            // IPv4 part too large
      "https://1.2.3.4.5/x",            // five IPv4 parts
      "https://999999999999/x",         // IPv4 number too large
      "https://a.09/x",                 // ends in a number, so must be an IPv4 address
      "https://[::1/x",                 // unclosed bracket
      "https://[1:2:3]/x",              // too few IPv6 pieces
      "https://[::1::2]/x",             // two compressions
      "https://[::1.2.3.256]/x",        // bad IPv4 tail
      "https://xn--a/x",                // invalid punycode
      "https://\u00AD/x",               // maps to nothing
      "https://a\u200Db/x",             // joiner outside its context
      "ftp://a.b/x",                    // not http or https
      "mailto:x@y",
      "",
  };
  for (const char* t : texts) EXPECT_FALSE(parse_http_address(t).has_value()) << t;
}

TEST(ParseFormUrlencoded, DecodesPairsInOrder) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* in;
    // Compared as a list, so order and number of pairs count. A "+" is replaced before escapes are
    // decoded: S+1 gives "S 1", while %41%2B keeps its plus and gives "A+".
    Pairs out;
  } cases[] = {
      {"21=S+1&17=261231", Pairs{{"21", "S 1"}, {"17", "261231"}}},
      {"10=", Pairs{{"10", ""}}},
      {"10", Pairs{{"10", ""}}},
      {"&&a=b&&", Pairs{{"a", "b"}}},
      {"a=b=c", Pairs{{"a", "b=c"}}},
      {"%31%30=%41%2B", Pairs{{"10", "A+"}}},
      {"a=%C3%A9", Pairs{{"a", "\u00E9"}}},
      {"a=%FF", Pairs{{"a", "\uFFFD"}}},
      {"a=%zz%4", Pairs{{"a", "%zz%4"}}},
      {"=x", Pairs{{"", "x"}}},
      {"", Pairs{}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_form_urlencoded(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kestov
