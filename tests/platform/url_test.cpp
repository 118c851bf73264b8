// The two readings of addresses, on odd texts where URI parsers and browsers part ways (percent
// escapes, empty hosts, user information, ports, IPv6 zones, schemes without an authority): the
// normal form a request is sent to, and the fields an origin, permission or pattern decision looks
// at with whether the page counts as local content of the release and of the development front end.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "framework/origin.h"
#include "platform/url/url.h"
#include "tests/support/fixture_file.h"

namespace {

namespace url = platform::url;

/// "scheme | user | password | host | effective port | path | ?query | #fragment", or "refused". A
/// missing path of a special scheme is shown as "/", as patterns read it.
std::string decision_fields(std::string_view text) {
  // The decision reading may refuse a text, so the result is tested before a field is read. The
  // plain word "refused" holds no field separator, so no printed address can be mistaken for it.
  const auto parsed = url::parse(text, url::Reading::decision);
  if (!parsed) return "refused";
  const std::string path = parsed->path.empty() && url::special_scheme(parsed->scheme) ? "/" : parsed->path;
  return parsed->scheme + " | " + parsed->username + " | " + parsed->password + " | " + parsed->host + " | " +
         std::to_string(parsed->effective_port()) + " | " + path + " | " + (parsed->has_query ? "?" + parsed->query : "") +
         " | " + (parsed->has_fragment ? "#" + parsed->fragment : "");
}

struct DecisionCase {
  const char* text;
  const char* fields;
  bool local_release;      // front end at https://app.example.pt/
  bool local_development;  // front end at http://localhost:3001/
};

TEST(DecisionReading, OddAddresses) {
  const auto release = *url::parse("https://app.example.pt/", url::Reading::decision);
  const auto development = *url::parse("http://localhost:3001/", url::Reading::decision);
  const DecisionCase cases[] = {
      {"https://app.example.pt/", "https |  |  | app.example.pt | 443 | / |  | ", true, false},
      {"https://App.Example.PT:443/cases?id=3#top", "https |  |  | app.example.pt | 443 | /cases | ?id=3 | #top", true, false},
      {"http://localhost:3001", "http |  |  | localhost | 3001 | / |  | ", false, true},
      {"https://app.example.pt?x", "https |  |  | app.example.pt | 443 | / | ?x | ", true, false},
      {"https://app.example.pt/a?", "https |  |  | app.example.pt | 443 | /a | ? | ", true, false},
      {"https://app.example.pt/a#", "https |  |  | app.example.pt | 443 | /a |  | #", true, false},
      {"https://user:pw@app.example.pt/", "https | user | pw | app.example.pt | 443 | / |  | ", true, false},
      {"https://:pw@app.example.pt/", "https |  | pw | app.example.pt | 443 | / |  | ", true, false},
      {"https://@app.example.pt/", "https |  |  | app.example.pt | 443 | / |  | ", true, false},
      // A second "@": a URI parser took "b@app.example.pt" for the host.
      {"https://a@b@app.example.pt/", "refused", false, false},
      {"https://app.example.pt@evil.example/", "https | app.example.pt |  | evil.example | 443 | / |  | ", false, false},
      // Escapes stay as written, as browsers keep them (a URI parser decoded unreserved ones).
      {"https://app.example.pt/%41?%41#%41", "https |  |  | app.example.pt | 443 | /%41 | ?%41 | #%41", true, false},
      {"https://app%2Eexample.pt/", "https |  |  | app.example.pt | 443 | / |  | ", true, false},
      {"https://app.example.pt/cases/%2e%2e/admin", "https |  |  | app.example.pt | 443 | /admin |  | ", true, false},
      {"https://app.example.pt/cases/../admin", "https |  |  | app.example.pt | 443 | /admin |  | ", true, false},
      // A "%" without two hex digits stays as written, as browsers keep it: the page is the front end's
      // (a URI parser refused the text, and with it the front end's own page).
      {"https://app.example.pt/a%zz", "https |  |  | app.example.pt | 443 | /a%zz |  | ", true, false},
      {"https://app.example.pt/a b?c d#e f", "https |  |  | app.example.pt | 443 | /a%20b | ?c%20d | #e%20f", true, false},
      // Characters a URL may not hold raw are encoded, as in a request.
      {"https://app.example.pt/a\"<>`{}", "https |  |  | app.example.pt | 443 | /a%22%3C%3E%60%7B%7D |  | ", true, false},
      {"https://app.example.pt/ç", "https |  |  | app.example.pt | 443 | /%C3%A7 |  | ", true, false},
      {"https://äpp.example.pt/", "https |  |  | xn--pp-uia.example.pt | 443 | / |  | ", false, false},
      {"https://xn--pp-pla.example.pt/", "https |  |  | xn--pp-pla.example.pt | 443 | / |  | ", false, false},
      // Browsers repair the slashes after a special scheme, URI parsers read an empty host: refused.
      {"https:///app.example.pt/", "refused", false, false},
      {"https:/app.example.pt/", "refused", false, false},
      {"https:app.example.pt/", "refused", false, false},
      // No host at all.
      {"https://", "refused", false, false},
      {"https://:443/", "refused", false, false},
      {"http://localhost:/", "http |  |  | localhost | 80 | / |  | ", false, false},
      {"http://localhost:03001/", "http |  |  | localhost | 3001 | / |  | ", false, true},
      {"http://localhost:0/", "http |  |  | localhost | 0 | / |  | ", false, false},
      {"http://localhost:65535/", "http |  |  | localhost | 65535 | / |  | ", false, false},
      {"http://localhost:65536/", "refused", false, false},
      {"http://localhost:-1/", "refused", false, false},
      {"http://[::1]:3001/x", "http |  |  | ::1 | 3001 | /x |  | ", false, false},
      {"http://[::1", "refused", false, false},
      {"http://[FE80::A]/", "http |  |  | fe80::a | 80 | / |  | ", false, false},
      {"http://[fe80::1%25eth0]/", "http |  |  | fe80::1%eth0 | 80 | / |  | ", false, false},
      // A zone with a raw "%" reads as the escaped one (a URI parser refused it).
      {"http://[fe80::1%eth0]/", "http |  |  | fe80::1%eth0 | 80 | / |  | ", false, false},
      // IPv4 addresses in short or hexadecimal forms are written as browsers write them.
      {"http://127.1:3001/", "http |  |  | 127.0.0.1 | 3001 | / |  | ", false, false},
      {"http://0x7f.0.0.1:3001/", "http |  |  | 127.0.0.1 | 3001 | / |  | ", false, false},
      // A host spelt as an IPv4 address only once its escapes are decoded is that address.
      {"https://%37/bt", "https |  |  | 0.0.0.7 | 443 | /bt |  | ", false, false},
      {"http://%31%32%37.1:3001/", "http |  |  | 127.0.0.1 | 3001 | / |  | ", false, false},
      // A host that is not well-formed UTF-8 is refused: overlong, stray, truncated, surrogate.
      {"https://\xC1\xA1pp.example.pt/", "refused", false, false},
      {"https://%C1%A1pp.example.pt/", "refused", false, false},
      {"https://\xE0\x81\xA1pp.example.pt/", "refused", false, false},
      {"http://\xFB\xFB\xFB/", "refused", false, false},
      {"http://a\xC3/", "refused", false, false},
      {"http://\xED\xA0\x80/", "refused", false, false},
      {"https://evil.example\\@app.example.pt/", "refused", false, false},
      {"https:\\\\app.example.pt/", "refused", false, false},
      {"https://app.example.pt/cases?q=a\\b", "https |  |  | app.example.pt | 443 | /cases | ?q=a\\b | ", true, false},
      {"https://app.example.pt/cases#a\\b", "https |  |  | app.example.pt | 443 | /cases |  | #a\\b", true, false},
      {"quendra://localhost/index.html", "quendra |  |  | localhost | -1 | /index.html |  | ", true, true},
      {"quendra://LOCALHOST/x", "quendra |  |  | localhost | -1 | /x |  | ", true, true},
      {"quendra://localhost\\@evil.example/", "quendra | localhost\\ |  | evil.example | -1 | / |  | ", false, false},
      // A URL with an authority has a path of "/" at least.
      {"tauri://localhost", "tauri |  |  | localhost | -1 | / |  | ", false, false},
      {"file:///home/ana/a.pdf", "file |  |  |  | -1 | /home/ana/a.pdf |  | ", false, false},
      // A file URL's "localhost" is the empty host, and another host is refused.
      {"file://localhost/etc/hosts", "file |  |  |  | -1 | /etc/hosts |  | ", false, false},
      {"file://host/x", "refused", false, false},
      {"about:blank", "about |  |  |  | -1 | blank |  | ", false, false},
      {"about:srcdoc", "about |  |  |  | -1 | srcdoc |  | ", false, false},
      {"mailto:someone@example.pt?subject=x", "mailto |  |  |  | -1 | someone@example.pt | ?subject=x | ", false, false},
      {"tel:+351210000000", "tel |  |  |  | -1 | +351210000000 |  | ", false, false},
      {"data:text/html,<p>hi", "data |  |  |  | -1 | text/html,%3Cp%3Ehi |  | ", false, false},
      {"blob:https://app.example.pt/123", "blob |  |  |  | -1 | https://app.example.pt/123 |  | ", false, false},
      {"javascript:alert(1)", "javascript |  |  |  | -1 | alert(1) |  | ", false, false},
      {"x:", "x |  |  |  | -1 |  |  | ", false, false},
      {"myscheme:///a", "myscheme |  |  |  | -1 | /a |  | ", false, false},
      {"wss://app.example.pt:443/", "wss |  |  | app.example.pt | 443 | / |  | ", false, false},
      {"ws://localhost:3001/", "ws |  |  | localhost | 3001 | / |  | ", false, false},
      {"ftp://app.example.pt/", "ftp |  |  | app.example.pt | -1 | / |  | ", false, false},
      {"1http://app.example.pt/", "refused", false, false},
      {"ht tp://app.example.pt/", "refused", false, false},
      {"//app.example.pt/", "refused", false, false},
      {"/relative", "refused", false, false},
      {"localhost:3001/x", "localhost |  |  |  | -1 | 3001/x |  | ", false, false},
      {"", "refused", false, false},
  };
  for (const DecisionCase& c : cases) {
    EXPECT_EQ(decision_fields(c.text), c.fields) << c.text;
    EXPECT_EQ(framework::classify_origin(c.text, release).local, c.local_release) << c.text;
    EXPECT_EQ(framework::classify_origin(c.text, development).local, c.local_development) << c.text;
  }
  // A registered scheme is local content whatever follows it.
  EXPECT_TRUE(framework::classify_origin("myscheme:///a", release, {"myscheme"}).local);
  EXPECT_TRUE(framework::classify_origin("myscheme:a", release, {"myscheme"}).local);
}

/// The resolved URL's normal form, or "error: " and the parser's description.
std::string resolved(std::string_view base, std::string_view reference) {
  const auto r = url::resolve(base, reference);
  return r ? r->text : "error: " + r.error();
}

TEST(UrlResolution, ResolvesAgainstTheBase) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;  // or "error: " and the parser's description
  } cases[] = {
      {"https://portal.example", "/habilus/myhabilus/Entrada.aspx", "https://portal.example/habilus/myhabilus/Entrada.aspx"},
      {"https://portal.example", "https://other.example/x?y=1", "https://other.example/x?y=1"},
      {"https://portal.example", "HTTPS://other.example/x", "https://other.example/x"},
      {"https://portal.example/habilus/myhabilus/a.aspx", "dp.aspx?ID=1", "https://portal.example/habilus/myhabilus/dp.aspx?ID=1"},
      {"https://portal.example", "/a b", "https://portal.example/a%20b"},
      {"https://portal.example", "/x?ReturnUrl=%2fhabilus%2f", "https://portal.example/x?ReturnUrl=%2fhabilus%2f"},
      // Written as the WHATWG URL standard writes them.
      {"https://portal.example", "https://Portal.EXAMPLE:443/a", "https://portal.example/a"},
      {"http://portal.example:80", "/a", "http://portal.example/a"},
      {"https://portal.example", "/habilus\\Erro.aspx?q='x' y`{", "https://portal.example/habilus/Erro.aspx?q=%27x%27%20y`{"},
      {"https://portal.example", "/a`{}?b#c d`", "https://portal.example/a%60%7B%7D?b#c%20d%60"},
      {"https://portal.example", "/a\xC3\xA7?\xC3\xA7", "https://portal.example/a%C3%A7?%C3%A7"},
      // A query or fragment alone replaces the base's from there on; the base's fragment never stays.
      {"http://a/b#frag", "?q", "http://a/b?q"},
      {"http://a/b#f", "#g", "http://a/b#g"},
      {"http://a/b?x#f", "#g", "http://a/b?x#g"},
      {"http://a/b?x#f", "", "http://a/b?x"},
      {"http://a/b/c", "", "http://a/b/c"},
      {"http://a/b?x", "?", "http://a/b"},
      // Dot segments, also spelt with "%2e" in any case, and never above the root.
      {"https://portal.example/a/b/c.aspx", "%2e%2e/d.aspx", "https://portal.example/a/d.aspx"},
      {"https://portal.example/a/b/c.aspx", ".%2E/d.aspx", "https://portal.example/a/d.aspx"},
      {"https://portal.example/a/b/c.aspx", "%2E/d.aspx", "https://portal.example/a/b/d.aspx"},
      {"https://portal.example/a/b/c.aspx", "%2e", "https://portal.example/a/b/"},
      {"https://portal.example/a/b/c.aspx", "%2e%2e", "https://portal.example/a/"},
      {"https://portal.example/a/b/c.aspx", "x/%2e%2e%2fy", "https://portal.example/a/b/x/%2e%2e%2fy"},
      {"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
      {"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
      {"http://a/b/c/d;p?q", "/g", "http://a/g"},
      {"http://a/b/c/d;p?q", ";x", "http://a/b/c/;x"},
      {"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q", "../..", "http://a/"},
      {"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/./g", "http://a/g"},
      {"http://a/b/c/d;p?q", "/../g", "http://a/g"},
      {"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
      {"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
      {"http://a/b/c/d;p?q", "g;x=1/../y", "http://a/b/c/y"},
      {"http://a/b/c/d;p?q", "g?y/../x#s/../t", "http://a/b/c/g?y/../x#s/../t"},
      // Another address: a scheme of its own, or "//" and an authority in the base's scheme.
      {"http://a/b/c/d;p?q", "//g", "http://g/"},
      {"https://portal.example/a", "//Other.Example/p?q", "https://other.example/p?q"},
      {"https://portal.example/a", "///other.example/p", "https://other.example/p"},
      {"https://portal.example/a", "ftp://files.example/x", "ftp://files.example/x"},
      {"http://a/b/c", "https:h/p", "https://h/p"},
      {"http://a/b/c", "https:\\\\h\\p", "https://h/p"},
      // The base's own scheme without "//" is a relative reference.
      {"http://a/b/c", "http:g", "http://a/b/g"},
      {"http://a/b/c", "HTTP:/g", "http://a/g"},
      // "\\" is "/", as requests read it.
      {"http://a/b/c", "\\x\\y", "http://a/x/y"},
      {"http://a/b/c", "..\\g", "http://a/g"},
      {"http://a/b/c", "\\\\h\\p", "http://h/p"},
      // Surrounding blanks and controls are left out, tabs and line breaks anywhere.
      {"http://a/b/c", "  /d\n/e\t?f \r\n", "http://a/d/e?f"},
      // User information, ports and IPv6 hosts of the base stay.
      {"https://u:p@portal.example:8443/a/b", "c?d", "https://u:p@portal.example:8443/a/c?d"},
      {"http://[::1]:8080/a/b", "../c", "http://[::1]:8080/c"},
      {"http://[::1]:8080/a/b", "#x", "http://[::1]:8080/a/b#x"},
      {"http://[fe80::1%25eth0]/a", "b", "http://[fe80::1%25eth0]/b"},
      {"http://a/", "//[FE80::A]:81/x", "http://[fe80::a]:81/x"},
      {"http://a:8080/x", "//b:80/y", "http://b/y"},
      {"http://a:8080/x", "//b:65536/y", "error: Port number was not a decimal number between 0 and 65535"},
      // A host spelt as an IPv4 address with escapes is the address.
      {"https://portal.example/bt", "https://%37/bt", "https://0.0.0.7/bt"},
      {"http://a/", "http://%31%32%37.1/", "http://127.0.0.1/"},
      {"http://a/", "//%30x7f.1:3001/x", "http://127.0.0.1:3001/x"},
      {"quendra://localhost/index.html", "app.js?v=1", "quendra://localhost/app.js?v=1"},
      {"quendra://localhost/a/index.html", "../x", "quendra://localhost/x"},
      {"https://portal.example", "http://[::1", "error: Bad IPv6 address"},
      {"https://portal.example", "mailto:a@b.pt", "error: Unsupported number of slashes following scheme"},
      {"not a base", "/x", "error: Bad scheme"},
      {"https://portal.example/", "//\xC1\xA1pp.quendra.pt/", "error: Bad hostname"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolved(c.base, c.ref), c.want) << c.base << " + " << c.ref;
    // What resolving gives reads back as itself.
    if (const auto r = url::resolve(c.base, c.ref)) {
      const auto again = url::parse(r->text, url::Reading::request);
      EXPECT_TRUE(again && *again == *r) << c.base << " + " << c.ref;
    }
  }
  const auto origin = [](const char* text) { return *url::parse(text, url::Reading::request); };
  EXPECT_TRUE(origin("https://a.example/x").same_origin(origin("https://a.example:443/y")));
  EXPECT_FALSE(origin("https://a.example/x").same_origin(origin("http://a.example/x")));
}

// The resolution harness's seeds and the reproducers of what it found (file URLs libcurl wrote in a
// form it read apart): the first line of each file is the base, the others references.
TEST(UrlResolution, FixturesReadBackAsThemselves) {
  const std::filesystem::path folder = std::string(QUENDRA_SOURCE_DIR) + "/tests/fixtures/fuzz/url_resolve";
  int resolved_count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string text = test_support::read_file(entry.path());
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
      const auto r = url::resolve(lines[0], lines[i]);
      if (!r) continue;
      ++resolved_count;
      const auto again = url::parse(r->text, url::Reading::request);
      EXPECT_TRUE(again && *again == *r) << entry.path().filename() << ": " << lines[i] << " -> " << r->text;
      EXPECT_TRUE(base::is_utf8(r->host)) << entry.path().filename() << ": " << lines[i];
    }
  }
  EXPECT_GT(resolved_count, 20);
}

// Resolving takes time in proportion to the texts, however many dot segments they hold.
TEST(UrlResolution, ManyDotSegmentsTakeLinearTime) {
  std::string base = "https://portal.example";
  for (int i = 0; i < 20000; ++i) base += "/seg";
  std::string reference;
  for (int i = 0; i < 20000; ++i) reference += "../%2e%2e/./";
  reference += "x";
  const auto r = url::resolve(base, reference);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "https://portal.example/x");
}

// Normal forms and refusals share one expected string, so the table also fixes the parser's
// wording: a changed description fails the row even if the text is still refused.
struct RequestCase {
  const char* text;
  const char* normal;  // or "error: " and the parser's description
};

TEST(RequestReading, OddAddresses) {
  const RequestCase cases[] = {
      {"https://app.example.pt/", "https://app.example.pt/"},
      {"https://App.Example.PT:443/cases?id=3#top", "https://app.example.pt/cases?id=3#top"},
      {"http://localhost:3001", "http://localhost:3001/"},
      {"https://app.example.pt?x", "https://app.example.pt/?x"},
      {"https://app.example.pt/a?", "https://app.example.pt/a"},
      {"https://app.example.pt/a#", "https://app.example.pt/a"},
      {"https://user:pw@app.example.pt/", "https://user:pw@app.example.pt/"},
      {"https://:pw@app.example.pt/", "https://:pw@app.example.pt/"},
      {"https://@app.example.pt/", "https://@app.example.pt/"},
      {"https://a@b@app.example.pt/", "error: Bad hostname"},
      {"https://app.example.pt@evil.example/", "https://app.example.pt@evil.example/"},
      {"https://app.example.pt/%41?%41#%41", "https://app.example.pt/%41?%41#%41"},
      {"https://app%2Eexample.pt/", "https://app.example.pt/"},
      // A dot segment spelt with "%2e" is resolved, as browsers resolve it.
      {"https://app.example.pt/cases/%2e%2e/admin", "https://app.example.pt/admin"},
      {"https://app.example.pt/cases/../admin", "https://app.example.pt/admin"},
      {"https://app.example.pt/a%zz", "https://app.example.pt/a%zz"},
      {"https://app.example.pt/a b?c d#e f", "https://app.example.pt/a%20b?c%20d#e%20f"},
      {"https://app.example.pt/a\"<>`{}", "https://app.example.pt/a%22%3C%3E%60%7B%7D"},
      {"https://app.example.pt/ç", "https://app.example.pt/%C3%A7"},
      // A host in another script is written in its ASCII form.
      {"https://äpp.example.pt/", "https://xn--pp-uia.example.pt/"},
      {"https://xn--pp-pla.example.pt/", "https://xn--pp-pla.example.pt/"},
      {"https:///app.example.pt/", "https://app.example.pt/"},
      {"https:/app.example.pt/", "https://app.example.pt/"},
      {"https:app.example.pt/", "error: Unsupported number of slashes following scheme"},
      {"https://", "error: No host part in the URL"},
      {"https://:443/", "error: No host part in the URL"},
      {"http://localhost:/", "http://localhost/"},
      {"http://localhost:03001/", "http://localhost:3001/"},
      {"http://localhost:0/", "http://localhost:0/"},
      {"http://localhost:65535/", "http://localhost:65535/"},
      {"http://localhost:65536/", "error: Port number was not a decimal number between 0 and 65535"},
      {"http://localhost:-1/", "error: Port number was not a decimal number between 0 and 65535"},
      {"http://[::1]:3001/x", "http://[::1]:3001/x"},
      {"http://[::1", "error: Bad IPv6 address"},
      {"http://[FE80::A]/", "http://[fe80::a]/"},
      {"http://[fe80::1%25eth0]/", "http://[fe80::1%25eth0]/"},
      {"http://[fe80::1%eth0]/", "http://[fe80::1%25eth0]/"},
      {"http://127.1:3001/", "http://127.0.0.1:3001/"},
      {"http://0x7f.0.0.1:3001/", "http://127.0.0.1:3001/"},
      // A host that ends in a number is an IPv4 address, also when spelt with escapes; one that is no
      // address is refused.
      {"https://%37/bt", "https://0.0.0.7/bt"},
      {"http://%31%32%37.1/", "http://127.0.0.1/"},
      {"http://%30x7F.%30.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://4294967296/", "error: Bad hostname"},
      {"http://1.2.3.256/", "error: Bad hostname"},
      {"http://1.2.3.4.5/", "error: Bad hostname"},
      {"http://08/", "error: Bad hostname"},
      {"http://app.1/", "error: Bad hostname"},
      {"http://1.app/", "http://1.app/"},
      // A host that is not well-formed UTF-8 is refused before anything reads it as a name:
      // overlong (it would read as "app"), stray, truncated, surrogate, beyond U+10FFFF.
      {"https://\xC1\xA1pp.quendra.pt/", "error: Bad hostname"},
      {"https://%C1%A1pp.quendra.pt/", "error: Bad hostname"},
      {"http://\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB\xFB/", "error: Bad hostname"},
      {"http://a\xC3/", "error: Bad hostname"},
      {"http://\xED\xA0\x80.example/", "error: Bad hostname"},
      {"http://\xF4\x90\x80\x80.example/", "error: Bad hostname"},
      {"https://evil.example\\@app.example.pt/", "https://evil.example/@app.example.pt/"},
      {"https:\\\\app.example.pt/", "https://app.example.pt/"},
      {"https://app.example.pt/cases?q=a\\b", "https://app.example.pt/cases?q=a\\b"},
      {"https://app.example.pt/cases#a\\b", "https://app.example.pt/cases#a\\b"},
      {"quendra://localhost/index.html", "quendra://localhost/index.html"},
      {"quendra://LOCALHOST/x", "quendra://localhost/x"},
      {"quendra://localhost\\@evil.example/", "quendra://localhost/@evil.example/"},
      {"tauri://localhost", "tauri://localhost/"},
      {"file:///home/ana/a.pdf", "file:///home/ana/a.pdf"},
      {"file://localhost/etc/hosts", "file:///etc/hosts"},
      {"file:///", "file:///"},
      {"file:///home/ana/a.pdf?x=1#p", "file:///home/ana/a.pdf?x=1#p"},
      // libcurl refuses a drive letter unless a query follows it; with an empty query it was written
      // as one it refuses.
      {"file:///c:?", "error: Bad file:// URL"},
      {"file://host/x", "error: Bad file:// URL"},
      {"about:blank", "error: Unsupported number of slashes following scheme"},
      {"about:srcdoc", "error: Unsupported number of slashes following scheme"},
      {"mailto:someone@example.pt?subject=x", "error: Unsupported number of slashes following scheme"},
      {"tel:+351210000000", "error: Unsupported number of slashes following scheme"},
      {"data:text/html,<p>hi", "error: Unsupported number of slashes following scheme"},
      {"blob:https://app.example.pt/123", "error: Unsupported number of slashes following scheme"},
      {"javascript:alert(1)", "error: Unsupported number of slashes following scheme"},
      {"x:", "error: Unsupported number of slashes following scheme"},
      {"myscheme:///a", "myscheme://a/"},
      {"wss://app.example.pt:443/", "wss://app.example.pt:443/"},
      {"ws://localhost:3001/", "ws://localhost:3001/"},
      {"ftp://app.example.pt/", "ftp://app.example.pt/"},
      {"1http://app.example.pt/", "1http://app.example.pt/"},
      {"ht tp://app.example.pt/", "error: Bad scheme"},
      {"//app.example.pt/", "error: Bad scheme"},
      {"/relative", "error: Bad scheme"},
      {"localhost:3001/x", "error: Unsupported number of slashes following scheme"},
      {"", "error: Bad scheme"},
  };
  for (const RequestCase& c : cases) {
    const auto normal = url::parse(c.text, url::Reading::request);
    EXPECT_EQ(normal ? normal->text : "error: " + normal.error(), c.normal) << c.text;
    // The normal form reads back as itself, to the host a request connects to.
    if (normal) {
      const auto again = url::parse(normal->text, url::Reading::request);
      EXPECT_TRUE(again && again->text == normal->text && again->host == normal->host) << c.text;
    }
  }
}

}  // namespace
