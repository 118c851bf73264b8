#pragma once
// Absolute URLs: one type and one parser, on libcurl's URL parser, for every address the program
// reads (requests and their redirects, cookies, the origin of a page, permission patterns, update
// addresses). The normal form is written as browsers write URLs: characters a URL may not hold
// raw (controls, space, quotes, angle brackets, non-ASCII bytes; in the path also "`{}", in the
// query "'", in the fragment "`") are percent-encoded with upper-case hexadecimal digits, the
// scheme and host are in lower case, a host in another script is in its ASCII ("xn--") form, the
// default port of http and https is left out, and "." and ".." path segments (also written as
// "%2e") are resolved. A host is read with its escapes decoded: one that is not well-formed,
// shortest-form UTF-8 is refused, and one whose last label is a number ("127.1", "0x7f.0.0.1",
// "%37") is an IPv4 address, written in dotted decimal, or refused when it is none ("1.2.3.256").
// A normal form reads back as itself.
//
// A few texts are read apart by browsers and by URI parsers, and the caller says which reading it
// needs:
// - Reading::request, for an address a request is sent to: read as a browser reads an address it
//   is given. A "\" before the query or fragment is "/", and the slashes after a special scheme
//   (http, https, ws, wss, ftp) are repaired ("https:/h/" and "https:///h/" are "https://h/").
// - Reading::decision, for an address an origin, permission or pattern decision is made on. A text
//   that readers would take for different hosts is refused: a "\" before the query or fragment of
//   a special scheme (a browser shows "https://evil.example\@app.example.pt/" from evil.example,
//   a URI parser from app.example.pt), or a special scheme other than file not followed by "//"
//   and a host. A browser never writes a page's address in either form. This reading also takes
//   URLs without an authority ("about:blank", "mailto:a@b.pt", "myscheme:///x"), whose host is
//   empty, which requests refuse.

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::url {

/// Which reading of a text a caller needs (see above).
enum class Reading {
  request,   ///< an address to send a request to: "\" is "/", stray slashes are repaired
  decision,  ///< an address to judge an origin or permission by: texts read apart are refused
};

/// An absolute URL in normal form, and its components as they stand in it.
struct Url {
  std::string text;      ///< the whole URL in normal form
  std::string scheme;    ///< lower case
  std::string username;  ///< percent-encoded as in the text
  std::string password;  ///< percent-encoded as in the text
  std::string host;      ///< lower case; an IPv6 address without brackets (a zone as "%zone")
  int port = -1;         ///< -1 when the text gives none, or gives the default port of http or https
  std::string path;      ///< "/" at least when the URL has an authority; as written when it has none
  std::string query;     ///< without the "?"
  std::string fragment;  ///< without the "#"
  bool has_query = false;     ///< the text has a "?" (the normal form leaves an empty query out)
  bool has_fragment = false;  ///< the text has a "#" (the normal form leaves an empty fragment out)

  /// The port, or the scheme's default port (http and ws 80, https and wss 443), or -1.
  int effective_port() const;
  /// Same scheme, host and effective port.
  bool same_origin(const Url& other) const;
  /// The same text and components.
  bool operator==(const Url& other) const = default;
};

/// Whether URLs of the scheme (lower case) always carry an authority and read "\" as "/" in
/// browsers: http, https, ws, wss, ftp and file.
bool special_scheme(std::string_view scheme);

/// Parses an absolute URL; the error text is the parser's description.
base::Result<Url> parse(std::string_view text, Reading reading);
/// Resolves `reference` against the absolute `base` as browsers do (the WHATWG URL standard), both
/// read as requests read them: blanks around the reference are left out; a reference with a scheme
/// of its own, or with "//", names another address; a query or fragment alone keeps the base's path
/// (and a fragment its query); a path is taken from the root or from the base's last "/", its dot
/// segments resolved; the base's fragment never stays. The result reads back as itself.
base::Result<Url> resolve(std::string_view base, std::string_view reference);

}  // namespace platform::url
