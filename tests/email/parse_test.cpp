// The message parser over a corpus of real-world-shaped messages, and the rules it adds to GMime.

#include "src/email/parse.h"

#include <gtest/gtest.h>

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUENDRA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUENDRA_TEST_ASAN 1
#endif
#if QUENDRA_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/email/cache.h"
#include "tests/support/fixture_file.h"
#include "tests/support/time_scale.h"

namespace {

using email::parse::parse_message;
using email::parse::ParsedMessage;

// A missing fixture is reported by name and then read as an empty string, which the parser
// refuses, so the calling test fails as well.
std::string fixture(const std::string& name) {
  auto bytes = test_support::read_fixture("mail/" + name);
  EXPECT_TRUE(bytes) << name;
  return bytes.value_or("");
}

// Size and hash are those of the decoded content, not of the transfer-encoded text in the message.
struct ExpectedAttachment {
  std::string filename;
  std::string mime_type;
  // Only the start is compared, as parameters may follow the type; an empty optional demands that
  // the part has no disposition at all.
  std::optional<std::string> disposition_type;  // the type the dump must start with
  std::optional<std::string> content_id;
  std::size_t size;
  std::string sha256;
};

// The rows of the corpus fill these fields by position, so a field moved or added here shifts the
// meaning of each row.
struct Expected {
  std::string file;
  std::string sender;
  // Bare addresses joined with ", ". Members of a group are listed one by one and the group's name
  // is dropped.
  std::string recipients;
  std::string subject;
  std::string body_text;
  // The message's own HTML where it has any, otherwise a page built from the plain text.
  std::optional<std::string> body_html;
  std::optional<std::string> message_id;
  // The time as written with its own offset, not converted to UTC; a zero offset is written "Z".
  std::optional<std::string> sent_at;
  std::optional<std::string> in_reply_to;
  // The ids without their angle brackets, in order, separated by single spaces.
  std::optional<std::string> references;
  std::vector<ExpectedAttachment> attachments;
};

// Hash of the 67-byte image that three of the messages carry. This and `kNone` must stay above
// `kCorpus`, which copies them while it is being initialised, and variables of one file are
// initialised from top to bottom.
const std::string kPng = "00023965829ad187893d5eb1aedff72a9e9e179f2a867e15f90c19b32064eb5a";
const std::optional<std::string> kNone;

// Text-only messages expect their text wrapped in a page, each line end as "<br/>". Messages with
// HTML alone expect text rendered from it: paragraphs and "<br>" give line feeds, table cells are
// parted by tabs, "&nbsp;" becomes a plain space, while the soft hyphen of "&shy;" is kept. A part
// without any name is listed as "attachment".
const std::vector<Expected> kCorpus = {
    {"qp-latin1.eml", "secretaria@tribunal.example.pt", "ana@escritorio.example.pt",
     "Notifica\u00e7\u00e3o do processo 123/24",
     "Exma. Senhora Dr.\u00aa Ana,\r\n\r\nFica V. Ex.\u00aa notificada da decis\u00e3o proferida em 1 de mar\u00e7o.\r\n"
     "Com os melhores cumprimentos,\r\nJos\u00e9\r\n",
     "<html><body>Exma. Senhora Dr.\u00aa Ana,<br/><br/>Fica V. Ex.\u00aa notificada da decis\u00e3o proferida em 1 de "
     "mar\u00e7o.<br/>Com os melhores cumprimentos,<br/>Jos\u00e9<br/></body></html>",
     "20240304163000.1234@tribunal.example.pt", "2024-03-04T16:30:00Z", kNone, kNone, {}},
    {"base64-utf8.eml", "rui@example.org", "ana@escritorio.example.pt",
     "Contesta\u00e7\u00e3o \u2013 vers\u00e3o final",
     "Ol\u00e1 Ana,\n\nSegue em anexo a contesta\u00e7\u00e3o. \U0001F642\n",
     "<html><body>Ol\u00e1 Ana,<br/><br/>Segue em anexo a contesta\u00e7\u00e3o. \U0001F642<br/></body></html>",
     "b64-utf8@example.org", "2024-03-05T09:07:02Z", kNone, kNone, {}},
    {"alternative-in-mixed.eml", "geral@silva.example.pt", "ana@escritorio.example.pt, bruno@escritorio.example.pt",
     "Relatorio mensal", "Segue o relatorio.", "<html><body><p>Segue o <b>relatorio</b>.</p></body></html>",
     "alt-mixed@silva.example.pt", "2024-03-06T18:45:10+05:30", kNone, kNone,
     {{"relat\u00f3rio mar\u00e7o.pdf", "application/pdf", "{type: \"attachment\"", kNone, 45,
       "5a838678058f6de375e8635b5f2fea47a4e5f07cb1a882a44b10f39abc6f34ff"}}},
    {"related-image.eml", "news@ordem.example.pt", "ana@escritorio.example.pt", "Agenda",
     "Semin\u00e1rio amanh\u00e3\nInscri\u00e7\u00f5es\nabertas <hoje>",
     "<html><head><style>p{color:red}</style><title>Agenda</title></head>\r\n<body><img src=\"cid:logo@ordem\">"
     "<p>Semin&aacute;rio&nbsp;amanh&atilde;</p><p>Inscri&ccedil;&otilde;es<br>abertas &lt;hoje&gt;</p></body></html>",
     kNone, "2024-03-07T08:00:00+01:00", kNone, kNone,
     {{"attachment", "image/png", "{type: \"inline\"", "logo@ordem", 67, kPng}}},
    {"attached-message.eml", "ana@escritorio.example.pt", "bruno@escritorio.example.pt", "Fwd: Pedido original",
     "Ver abaixo.", "<html><body>Ver abaixo.</body></html>", "fwd@escritorio.example.pt", "2024-03-08T11:12:13Z",
     "orig@example.com", "orig@example.com",
     {{"attachment", "message/rfc822", "{type: \"attachment\"", kNone, 143,
       "153fd1daff8e2cd68ecff65d78305feed6cf6b30cc9e2b35851d1f177f5d9d0d"}}},
    {"group-to.eml", "avisos@example.pt",
     "ana@escritorio.example.pt, bruno@escritorio.example.pt, carla@escritorio.example.pt", "Reuniao",
     "Reuniao as 10h.\r\n", "<html><body>Reuniao as 10h.<br/></body></html>", "group@example.pt",
     "2024-03-09T07:00:00-08:00", kNone, kNone, {}},
    {"missing-from.eml", email::parse::kPlaceholderSender, "ana@escritorio.example.pt", "Sem remetente",
     "Linha um\nLinha dois & tres", "<div>Linha um</div><div>Linha dois &amp; tres</div>\r\n", kNone,
     "2024-03-10T12:00:00Z", kNone, kNone, {}},
    {"several-ids.eml", "rui@example.org", "ana@escritorio.example.pt", "Re: Re: Prazo", "Ok.\r\n",
     "<html><body>Ok.<br/></body></html>", "second@example.org", "2024-03-11T13:14:15+01:30", "parent-b@example.org",
     "root@example.org middle@example.org parent-b@example.org", {}},
    {"truncated-multipart.eml", "scanner@escritorio.example.pt", "ana@escritorio.example.pt", "Digitalizacao",
     "Documento digitalizado.", "<html><body>Documento digitalizado.</body></html>", kNone, "2024-03-12T09:00:00Z",
     kNone, kNone,
     {{"scan.pdf", "application/pdf", "{type: \"attachment\"", kNone, 9,
       "e5c62df5dab5c87b6a015ef3d43597074d1eec433b15f51aec63b8582d0e4ab4"}}},
    // 8-bit header bytes become text, an unknown charset is read as Latin-1, the empty CSV is dropped.
    {"eight-bit-headers.eml", "joao@example.pt", "ana@escritorio.example.pt", "Acta n\u00ba 5 \u2013 revis\u00e3o",
     "caf\u00e9 \u00ff", "<html><body>caf\u00e9 \u00ff</body></html>", kNone, "2024-03-13T10:00:00Z", kNone, kNone,
     {{"pixel.png", "image/png", kNone, kNone, 67, kPng}}},
    // The body stays the body; every other named text part is an attachment, in order.
    {"named-text-parts.eml", "bruno@escritorio.example.pt", "ana@escritorio.example.pt", "Notas da reuniao",
     "Seguem as notas.\r\n", "<html><body>Seguem as notas.<br/></body></html>", "named-parts@escritorio.example.pt",
     "2024-03-14T15:20:00Z", kNone, kNone,
     {{"notes.txt", "text/plain", "{type: \"inline\"", kNone, 21,
       "14f63282a79352dcd5c7a1a90d6ac5187ab19427b235b0a7ddba0061cfe4f9c9"},
      {"other.txt", "text/plain", kNone, kNone, 14, "6ed8d73b667060e9a21bbfd95d1a4b2942eb2d46652723baf068af4df59087df"},
      {"page.html", "text/html", kNone, kNone, 41, "61fd1a9297235099e02390c440203cada7db1ddb11bcc7fdea87c35c99779756"}}},
    // A subject and a file name split into encoded words lose nothing.
    {"split-encoded-words.eml", "secretaria@tribunal.example.pt", "ana@escritorio.example.pt",
     "RE: Notifica\u00e7\u00e3o do processo", "Segue a notifica\u00e7\u00e3o.",
     "<html><body>Segue a notifica\u00e7\u00e3o.</body></html>", "AM0PR02MB5412D3E1A0B7@AM0PR02MB5412.tribunal.example.pt",
     "2024-03-15T10:31:07Z", kNone, kNone,
     {{"Notifica\u00e7\u00e3o final.pdf", "application/pdf", "{type: \"attachment\"", kNone, 54,
       "828cdf6ae14397b304e56f76b25e95ce72527f8ff70365575b4c7598ff42bf2b"}}},
    // us-ascii holding UTF-8 is read as UTF-8; a byte invalid in the declared UTF-8 becomes U+FFFD.
    {"mislabelled-charsets.eml", "geral@silva.example.pt", "ana@escritorio.example.pt", "Charset errado",
     "Notifica\u00e7\u00e3o", "<html><body>Notifica\u00e7\u00e3o</body></html>", kNone, "2024-03-16T09:00:00Z", kNone,
     kNone,
     {{"menu.txt", "text/plain", "{type: \"attachment\"", kNone, 13,
       "a8b29914cc30e270636debf34ac704a64cf19513cf157ae9c9a286a6a0901a13"}}},
    // A NUL does not cut a textual part.
    {"nul-in-text.eml", "scanner@escritorio.example.pt", "ana@escritorio.example.pt", "Exportacao",
     "Ficheiros exportados.", "<html><body>Ficheiros exportados.</body></html>", kNone, "2024-03-17T08:00:00Z", kNone,
     kNone,
     {{"log.txt", "text/plain", "{type: \"attachment\"", kNone, 8,
       "26f4b1a10e90d7f7d0d120107f77c973b84130ee3622f74ef8d246779dc273e4"},
      {"dados.csv", "text/csv", "{type: \"attachment\"", kNone, 7,
       "95f1f237abaa38a9150ea92bff30d9fa8ae00788ccaebc7f29b522215c0c3891"}}},
    // The root named by start= is the body, though it is not the first part.
    {"related-start.eml", "news@ordem.example.pt", "ana@escritorio.example.pt", "Convite", "Convite para o jantar",
     "<html><body><img src=\"cid:logo@ordem.example.pt\"><p>Convite para o jantar</p></body></html>", kNone,
     "2024-03-18T12:00:00+01:00", kNone, kNone,
     {{"logo.png", "image/png", "{type: \"inline\"", "logo@ordem.example.pt", 67, kPng}}},
    // Every bracketed id of References, whatever stands between them.
    {"references-junk.eml", "lista@forum.example.org", "ana@escritorio.example.pt", "Re: Jurisprudencia",
     "Concordo.\r\n", "<html><body>Concordo.<br/></body></html>", "reply-3@forum.example.org",
     "2024-03-19T17:45:00-03:00", "r2@forum.example.org", "r1@forum.example.org r2@forum.example.org", {}},
    // HTML alone, as generators write it: rendered by the HTML5 rules.
    {"html-only-sloppy.eml", "avisos@banco.example.pt", "ana@escritorio.example.pt", "Extrato",
     "Saldo \u2192 1.234,56 \u20ac\nMovi\u00admentos:\nData\tValor\n01/03\t10,00\nFim\u2026",
     "<html><head><meta charset=utf-8><title>Extrato</title><body>\r\n<p>Saldo &rarr; 1.234,56&nbsp;&euro;</p>\r\n"
     "<img src=logo.png alt=don't><p>Movi&shy;mentos:</p>\r\n<table><tr><th>Data<th>Valor</tr>\r\n"
     "<tr><td>01/03<td>10,00</tr></table>\r\n<p>Fim&hellip;\r\n",
     kNone, "2024-03-20T06:00:00Z", kNone, kNone, {}},
};

TEST(ParseCorpus, EveryMessageGivesItsFields) {
  for (const Expected& e : kCorpus) {
    // Names the message in each failure below, as the checks themselves do not mention it.
    SCOPED_TRACE(e.file);
    auto parsed = parse_message(fixture(e.file));
    // An unreadable message ends the whole test, whereas a differing field is only noted and the
    // loop goes on to the next one.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const ParsedMessage& m = *parsed;
    EXPECT_EQ(m.sender, e.sender);
    EXPECT_EQ(m.recipients, e.recipients);
    EXPECT_EQ(m.subject, e.subject);
    EXPECT_EQ(m.body_text, e.body_text);
    EXPECT_EQ(m.body_html, e.body_html);
    EXPECT_EQ(m.message_id, e.message_id);
    EXPECT_EQ(m.sent_at, e.sent_at);
    EXPECT_EQ(m.in_reply_to, e.in_reply_to);
    EXPECT_EQ(m.references, e.references);
    // Asserted, because the loop below uses one index for both lists.
    ASSERT_EQ(m.attachments.size(), e.attachments.size());
    for (std::size_t i = 0; i < e.attachments.size(); ++i) {
      const auto& a = m.attachments[i];
      const auto& x = e.attachments[i];
      EXPECT_EQ(a.filename, x.filename);
      EXPECT_EQ(a.mime_type, x.mime_type);
      EXPECT_EQ(a.disposition.has_value(), x.disposition_type.has_value());
      if (x.disposition_type) {
        EXPECT_EQ(a.disposition->rfind(*x.disposition_type, 0), 0u) << *a.disposition;
      }
      EXPECT_EQ(a.content_id, x.content_id);
      EXPECT_EQ(a.bytes.size(), x.size);
      EXPECT_EQ(a.sha256, x.sha256);
      // Checked against the bytes as well as the constant, so a stale expected hash can be told
      // from a hash taken over something other than the stored content.
      EXPECT_EQ(a.sha256, email::parse::sha256_hex(a.bytes));
    }
  }
}

// The attachment's bytes must form a complete message that parses again by itself. The outer
// subject is "Fwd: Pedido original", so finding "Pedido original" shows that the inner headers
// were kept apart from the outer ones.
TEST(ParseCorpus, TheAttachedMessageKeepsItsOwnHeaders) {
  auto parsed = parse_message(fixture("attached-message.eml"));
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  auto inner = parse_message(parsed->attachments[0].bytes);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->subject, "Pedido original");
  EXPECT_EQ(inner->sender, "cliente@example.com");
}

TEST(ParseCorpus, AnAttachedMessageIsStoredAsItsRawBytes) {
  const std::string raw = fixture("attached-message.eml");
  auto parsed = parse_message(raw);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  // The outer sender is a different one, so this finds the header of the attached message. The
  // expected bytes are cut straight from the file up to the CRLF before the closing delimiter,
  // because that line end belongs to the delimiter and not to the content.
  const std::size_t start = raw.find("From: cliente");
  const std::string expected = raw.substr(start, raw.find("\r\n--fw--") - start);
  EXPECT_EQ(parsed->attachments[0].bytes, expected);  // CRLF line ends and all
}

TEST(Parse, AttachedMessagesKeepTheirBytesWhereverTheyStand) {
  // The two trailing blanks and the "-- " signature line are the fragile spots: writing the
  // message out again could trim the first, and a loose delimiter search could stop at the second.
  const std::string inner = "From: x@example.pt\nSubject: inner\n\nline one  \n\n-- \nsignature\n";
  struct Case {
    std::string name;
    std::string raw;
  };
  // `inner` ends with its own line feed. Where a delimiter follows, one more "\n" is put before
  // it, which belongs to the delimiter and must not appear in the attachment. In the unclosed
  // message the content simply runs to the end of the input. In the nested case "--in" is never
  // closed, so "--out--" has to end both multiparts.
  const std::vector<Case> cases = {
      {"line feeds only, trailing blanks on the delimiter",
       "From: a@example.pt\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nhi\n"
       "--b\nContent-Type: message/rfc822\n\n" + inner + "\n--b-- \n"},
      {"the outer multipart never closed",
       "From: a@example.pt\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nhi\n"
       "--b\nContent-Type: message/rfc822\n\n" + inner},
      {"transfer-encoded, as some clients send it",
       "From: a@example.pt\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: message/rfc822\n"
       "Content-Transfer-Encoding: base64\n\n" + email::cache::base64(inner) + "\n--b--\n"},
      {"inside a nested multipart that ends with its parent",
       "From: a@example.pt\nContent-Type: multipart/mixed; boundary=\"out\"\n\n--out\nContent-Type: multipart/mixed; "
       "boundary=\"in\"\n\n--in\nContent-Type: text/plain\n\nhi\n--in\nContent-Type: message/rfc822\n\n" + inner +
       "\n--out--\n"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_message(c.raw);
    ASSERT_TRUE(parsed.ok()) << c.name;
    ASSERT_EQ(parsed->attachments.size(), 1u) << c.name;
    // The same bytes are expected in all the cases, whatever the framing or transfer encoding
    // around them.
    EXPECT_EQ(parsed->attachments[0].bytes, inner) << c.name;
    EXPECT_EQ(parsed->attachments[0].sha256, email::parse::sha256_hex(inner)) << c.name;
  }
}

TEST(Parse, EncodedWordsAreDecodedOneByOne) {
  struct Case {
    std::string subject;
    std::string decoded;
  };
  // The blank between two adjacent encoded words disappears; the space before "do" is encoded in
  // the second word. In the split character, C3 ends one word and A7 starts the next, so the bytes
  // of words with the same charset must be joined before conversion to give "ç". The two words in
  // an unknown charset are joined too: E9 20 C3 A7 is not valid UTF-8, so the whole run is read as
  // Latin-1 and C3 A7 shows as "Ã§", while C3 A7 alone is valid and gives "ç".
  const std::vector<Case> cases = {
      {"=?UTF-8?B?UkU6IE5vdGlmaWNhw6fDo28=?= =?UTF-8?B?IGRvIHByb2Nlc3Nv?=", "RE: Notifica\u00e7\u00e3o do processo"},
      // A character split across two words, folded, in lower case.
      {"=?utf-8?q?Notifica=C3?=\r\n\t=?utf-8?q?=A7=C3=A3o_final?=", "Notifica\u00e7\u00e3o final"},
      {"=?ISO-8859-1?Q?caf=E9?= =?UTF-8?B?4oCU?= =?iso-2022-jp?B?GyRCRnxLXBsoQg==?=", "caf\u00e9\u2014\u65e5\u672c"},
      // Blanks next to plain words stay; an RFC 2231 language is no part of the charset.
      {"Re:  =?UTF-8*pt?Q?ol=C3=A1?=  mundo", "Re:  ol\u00e1  mundo"},
      {"=?windows-1252?Q?=93aspas=94?=", "\u201caspas\u201d"},
      // Not encoded words: kept as written.
      {"=?UTF-8?X?abc?= =?UTF-8?Q?no end", "=?UTF-8?X?abc?= =?UTF-8?Q?no end"},
      {"50% =? off ?=", "50% =? off ?="},
      // Bytes invalid in the declared charset become U+FFFD; an unknown charset reads as UTF-8 or Latin-1.
      {"=?UTF-8?Q?caf=E9_aberto?=", "caf\uFFFD aberto"},
      {"=?x-no-such?Q?caf=E9?= =?x-no-such?Q?_=C3=A7?=", "caf\u00e9 \u00c3\u00a7"},
      {"=?x-no-such?Q?=C3=A7?=", "\u00e7"},
  };
  for (const Case& c : cases) {
    // The "\r\n\t" inside the folded subject is a continuation line, so the header goes on to the
    // next line.
    auto parsed = parse_message("From: a@example.pt\r\nSubject: " + c.subject + "\r\n\r\nx");
    ASSERT_TRUE(parsed.ok()) << c.subject;
    EXPECT_EQ(parsed->subject, c.decoded) << c.subject;
  }
}

TEST(Parse, FileNamesInEncodedWordsAreDecodedOneByOne) {
  struct Case {
    std::string headers;
    std::string filename;
  };
  // Decodes to "Notificação" and " final.pdf". The space in the resulting name comes from inside
  // the second word, as the blank between the words is dropped.
  const std::string split = "=?UTF-8?B?Tm90aWZpY2HDp8Ojbw==?= =?UTF-8?B?IGZpbmFsLnBkZg==?=";
  // The same name is tried in the disposition, in a quoted `name` and in an unquoted one, where
  // the blank between the words would normally end the value. In the last case the escaped quotes
  // lose their backslashes, and the encoded word is decoded although ".pdf" follows it without a
  // blank.
  const std::vector<Case> cases = {
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n filename=\"" + split + "\"\r\n",
       "Notifica\u00e7\u00e3o final.pdf"},
      {"Content-Type: application/pdf; name=\"" + split + "\"\r\n", "Notifica\u00e7\u00e3o final.pdf"},
      {"Content-Type: application/pdf; name=" + split + "\r\n", "Notifica\u00e7\u00e3o final.pdf"},
      // RFC 2231 forms stay GMime's to join and decode.
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n filename*0*=UTF-8''Notifica%C3%A7;\r\n"
       " filename*1*=%C3%A3o.pdf\r\n",
       "Notifica\u00e7\u00e3o.pdf"},
      {"Content-Type: application/pdf; name=\"a \\\"quoted\\\" =?UTF-8?Q?n=C3=A3o?=.pdf\"\r\n",
       "a \"quoted\" n\u00e3o.pdf"},
  };
  for (const Case& c : cases) {
    // Each `headers` string ends with CRLF, so the CRLF added after it is the blank line that
    // closes the part's headers. The text part in front takes the role of the body and leaves the
    // part under test as the one attachment.
    const std::string raw =
        "From: a@example.pt\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
        "hi\r\n--B\r\n" + c.headers + "\r\nDATA\r\n--B--\r\n";
    auto parsed = parse_message(raw);
    ASSERT_TRUE(parsed.ok()) << c.headers;
    ASSERT_EQ(parsed->attachments.size(), 1u) << c.headers;
    EXPECT_EQ(parsed->attachments[0].filename, c.filename) << c.headers;
  }
}

TEST(Parse, TextPartsLoseNoByteInCharsetConversion) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string text;
  };
  // Without a charset, or with us-ascii or an unknown one, bytes that form valid UTF-8 are read as
  // UTF-8 and others as Latin-1, so E9 alone gives "é". A declared UTF-8 gets no such fallback: E9
  // becomes U+FFFD, and so does the cut-off pair E2 82, as one mark. F7 can never start a
  // character, so F7 91 91 91 gives four marks. The explicit length 3 keeps the NUL that a plain
  // literal would end at, and the split literal stops "\x91" from taking the "b" as a further hex
  // digit.
  const std::vector<Case> cases = {
      {"text/plain; charset=us-ascii", "Notifica\xc3\xa7\xc3\xa3o", "Notifica\u00e7\u00e3o"},
      {"text/plain", "Notifica\xc3\xa7\xc3\xa3o", "Notifica\u00e7\u00e3o"},
      {"text/plain", "caf\xe9", "caf\u00e9"},
      {"text/plain; charset=us-ascii", "caf\xe9", "caf\u00e9"},
      {"text/plain; charset=x-unknown", "caf\xe9 \xff", "caf\u00e9 \u00ff"},
      {"text/plain; charset=utf-8", "caf\xe9 aberto", "caf\uFFFD aberto"},
      {"text/plain; charset=\"UTF-8\"", "a\xe2\x82 b \xf0\x9f\x99\x82", "a\uFFFD b \U0001F642"},
      {"text/plain; charset=iso-8859-1", "caf\xe9", "caf\u00e9"},
      {"text/plain; charset=windows-1252", "\x93quoted\x94 \x80", "\u201cquoted\u201d \u20ac"},
      {"text/plain; charset=iso-2022-jp", "\x1b$B$3$s$K$A$O\x1b(B!", "\u3053\u3093\u306b\u3061\u306f!"},
      {"text/plain; charset=shift_jis", "ok \x82", "ok \uFFFD"},
      {"text/plain; charset=utf-8", std::string("a\0b", 3), std::string("a\0b", 3)},
      // A label the converter reads as UTF-8 still gives UTF-8 (iconv passes sequences past U+10FFFF).
      {"text/plain; charset=utf#-8", "a\xf7\x91\x91\x91" "b", "a\uFFFD\uFFFD\uFFFD\uFFFDb"},
  };
  for (const Case& c : cases) {
    // Declared as 8bit, so transfer decoding leaves the bytes alone and the charset step is the
    // only one that changes them.
    auto parsed = parse_message("From: a@example.pt\r\nContent-Type: " + c.content_type +
                                "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.body);
    ASSERT_TRUE(parsed.ok()) << c.content_type;
    EXPECT_EQ(parsed->body_text, c.text) << c.content_type << " " << c.body;
  }
}

// A named text part elsewhere in a message is listed as an attachment. The part chosen as the body
// is the exception: its name must not make it appear a second time.
TEST(Parse, TheChosenBodyStaysTheBodyWhenItCarriesAName) {
  auto parsed = parse_message(
      "From: a@example.pt\r\nContent-Type: text/plain; charset=utf-8; name=\"body.txt\"\r\n\r\nthe body\r\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->body_text, "the body\r\n");
  EXPECT_TRUE(parsed->attachments.empty());
}

TEST(Parse, UnreadableInput) {
  // Neither string contains a header line, and that is what makes a message unreadable here; the
  // other tests show that a missing sender or an unclosed multipart is accepted.
  for (const std::string& raw : {std::string(), std::string("hello world")}) {
    auto parsed = parse_message(raw);
    ASSERT_FALSE(parsed.ok()) << raw;
    EXPECT_EQ(parsed.error(), "unreadable message");
  }
}

TEST(Parse, SenderIsTheFirstFromMailboxWithAnAddressOrThePlaceholder) {
  struct Case {
    std::string from;
    std::string sender;
  };
  const std::vector<Case> cases = {
      {"From: Bob <Bob@Example.PT>\r\n", "Bob@Example.PT"},  // exactly as written
      {"From: Bob Smith\r\n", email::parse::kPlaceholderSender},
      {"From: \"Only A Name\", later@example.pt\r\n", email::parse::kPlaceholderSender},
      {"From: Team: first@example.pt, second@example.pt;\r\n", "first@example.pt"},
      {"From: Empty:;, Team: member@example.pt;\r\n", "member@example.pt"},
      {"", email::parse::kPlaceholderSender},
  };
  for (const Case& c : cases) {
    auto parsed = parse_message(c.from + "Subject: s\r\n\r\nbody\r\n");
    ASSERT_TRUE(parsed.ok()) << c.from;
    EXPECT_EQ(parsed->sender, c.sender) << c.from;
  }
}

TEST(Parse, PlainTextServesAsHtmlBodyEscapedAndWrapped) {
  auto parsed = parse_message("From: a@example.pt\r\nContent-Type: text/plain\r\n\r\na<b\r\nc & d > e");
  ASSERT_TRUE(parsed.ok());
  // Of the three special characters only "<" is escaped here; "&" and ">" go through unchanged.
  // The CRLF becomes a single "<br/>".
  EXPECT_EQ(parsed->body_html, "<html><body>a&lt;b<br/>c & d > e</body></html>");
  // Empty text still gives a full, empty page, not an empty string.
  EXPECT_EQ(email::parse::text_to_html(""), "<html><body></body></html>");
}

TEST(Parse, AttachmentNamesAndTypes) {
  struct Case {
    std::string headers;
    std::string filename;
    std::string mime_type;
    bool has_disposition;
  };
  // The name is taken from the disposition's `filename`, then from the type's `name`, then falls
  // back to "attachment". The fallback is for a missing name only, so `name=""` stays empty. A
  // part without a Content-Type is expected as application/octet-stream, not as text.
  const std::vector<Case> cases = {
      {"Content-Type: application/pdf; name=other.pdf\r\nContent-Disposition: attachment; filename=report.pdf\r\n",
       "report.pdf", "application/pdf", true},
      {"Content-Type: application/pdf; name=other.pdf\r\nContent-Disposition: attachment\r\n", "other.pdf",
       "application/pdf", true},
      {"Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n", "attachment", "application/pdf", true},
      {"Content-Type: application/pdf; name=\"\"\r\n", "", "application/pdf", false},
      {"Content-Disposition: attachment; filename=notes\r\n", "notes", "application/octet-stream", true},
      {"Content-Type: image/png\r\n", "attachment", "image/png", false},
  };
  for (const Case& c : cases) {
    // The part under test needs the plain text part before it, which becomes the body. Its headers
    // already end in CRLF, and the next CRLF is the blank line before "DATA".
    std::string raw =
        "From: a@example.pt\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
        "hi\r\n--B\r\n" +
        c.headers + "\r\nDATA\r\n--B--\r\n";
    auto parsed = parse_message(raw);
    ASSERT_TRUE(parsed.ok()) << c.headers;
    ASSERT_EQ(parsed->attachments.size(), 1u) << c.headers;
    const auto& a = parsed->attachments[0];
    EXPECT_EQ(a.filename, c.filename) << c.headers;
    EXPECT_EQ(a.mime_type, c.mime_type) << c.headers;
    EXPECT_EQ(a.disposition.has_value(), c.has_disposition) << c.headers;
    EXPECT_FALSE(a.content_id.has_value());
    // The CRLF after DATA belongs to the delimiter that follows, so it is no part of the content.
    EXPECT_EQ(a.bytes, "DATA");
  }
}

TEST(Parse, EmptyAttachmentsAreDroppedWithoutGaps) {
  // In the first part the delimiter comes right after the blank line, so its content has zero
  // bytes. It must vanish from the list altogether, leaving full.bin at index 0 with no empty
  // entry before it.
  std::string raw =
      "From: a@example.pt\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
      "--B\r\nContent-Type: application/octet-stream; name=empty.bin\r\n\r\n"
      "--B\r\nContent-Type: application/octet-stream; name=full.bin\r\n\r\nX\r\n--B--\r\n";
  auto parsed = parse_message(raw);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  EXPECT_EQ(parsed->attachments[0].filename, "full.bin");
}

TEST(Parse, EndlessNestingNeitherCrashesNorLosesTheHeaders) {
  std::string raw = "From: a@example.pt\r\nSubject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Deep enough that code which calls itself once per level risks running out of stack.
  const int depth = 20000;
  // Starts at 1 because the message's own header has already opened b0. Round i writes a delimiter
  // of level i-1 and opens level i inside it, so the boundaries run from b0 to b19999 and none of
  // them is ever closed.
  for (int i = 1; i < depth; ++i) {
    raw += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
           "\r\n\r\n";
  }
  raw += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  auto parsed = parse_message(raw);
  ASSERT_TRUE(parsed.ok());
  // Only the outer headers are promised at such a depth; the test makes no claim about the
  // innermost text.
  EXPECT_EQ(parsed->subject, "deep");
  EXPECT_EQ(parsed->sender, "a@example.pt");
}

TEST(Parse, DatesKeepTheWrittenOffset) {
  struct Case {
    std::string date;
    std::optional<std::string> sent_at;
  };
  // The clock time stays as written and the offset is added to it: 09:07:02 -0500 is not turned
  // into 14:07:02Z. Both +0000 and -0000 are written "Z". A date that cannot be read leaves the
  // field empty and does not make the message fail.
  const std::vector<Case> cases = {
      {"Tue, 5 Mar 2024 09:07:02 -0500", "2024-03-05T09:07:02-05:00"},
      {"Tue, 5 Mar 2024 09:07:02 +0000", "2024-03-05T09:07:02Z"},
      {"Tue, 5 Mar 2024 09:07:02 -0000", "2024-03-05T09:07:02Z"},
      {"Tue, 5 Mar 2024 09:07:02 +0130", "2024-03-05T09:07:02+01:30"},
      {"Tue, 5 Mar 2024 23:59:59 -0800", "2024-03-05T23:59:59-08:00"},
      {"sometime last week", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parse_message("From: a@example.pt\r\nDate: " + c.date + "\r\n\r\nx");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->sent_at, c.sent_at) << c.date;
  }
}

}  // namespace

namespace {

// Also expects the parse to succeed, so a message that is quickly refused cannot pass for one that
// is quickly parsed. The steady clock keeps changes of the system time out of the measurement.
double seconds_to_parse(const std::string& raw) {
  const auto start = std::chrono::steady_clock::now();
  auto parsed = email::parse::parse_message(raw);
  EXPECT_TRUE(parsed.ok());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Appends whole pieces until the length is reached, so the result may run over by less than one
// piece: 7-byte pieces for 1048576 bytes give 1048579. The piece must not be empty, or the loop
// would never end.
std::string repeated(const std::string& piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

TEST(Parse, MessagesFullOfEncodedWordsLoseNothing) {
  // Past a few hundred "=?" GMime parses a marked copy; nothing of the message may show it.
  std::string subject;
  std::string expected;
  // The subject alone brings 300 "=?", and the body, file name, Content-ID and binary part add
  // more. Word 7 is "7=C3=A7" and gives "7ç". The blanks between the words are dropped, so
  // `expected` has none.
  for (int i = 0; i < 300; ++i) {
    subject += " =?UTF-8?Q?" + std::to_string(i) + "=C3=A7?=";
    expected += std::to_string(i) + "\u00e7";
  }
  // The explicit length keeps the NUL in the middle. With "=?" at both ends, two 7F bytes and the
  // NUL, a change made to the copy and not undone would show in the bytes of the attachment.
  const std::string binary = std::string("=?\x7f=\x7f\0=?", 8);
  // "=?" is placed wherever it could be mistaken or altered: display name, subject, body, file
  // name, Content-ID and binary data. In the quoted-printable body "=3D?" decodes to "=?", while
  // the "=" of "y=?z" starts no valid escape and must stay as it is.
  const std::string raw = "From: =?UTF-8?Q?Ana?= <ana@example.pt>\r\nSubject:" + subject +
                          "\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; "
                          "charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\nx =3D? y=?z =C3=A7\r\n"
                          "--b\r\nContent-Type: application/octet-stream; name=\"=?UTF-8?Q?n=C3=A3o?=.bin\"\r\n"
                          "Content-ID: <a=?b@example.pt>\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
                          binary + "\r\n--b--\r\n";
  auto parsed = parse_message(raw);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->subject, expected);
  EXPECT_EQ(parsed->sender, "ana@example.pt");
  EXPECT_EQ(parsed->body_text, "x =? y=?z \u00e7");
  ASSERT_EQ(parsed->attachments.size(), 1u);
  EXPECT_EQ(parsed->attachments[0].filename, "n\u00e3o.bin");
  // A Content-ID is not decoded as encoded words, so its "=?" has to come back exactly as sent.
  EXPECT_EQ(parsed->attachments[0].content_id, "a=?b@example.pt");
  EXPECT_EQ(parsed->attachments[0].bytes, binary);
}

TEST(Parse, HostileHeadersAndPartsTakeLinearTime) {
  const std::size_t bytes = 1 << 20;
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"encoded-word starts", "Subject: " + repeated("=?", bytes) + "\r\n\r\nx"},
      {"broken encoded words", "Subject: " + repeated("=?a?b?c", bytes) + "\r\n\r\nx"},
      {"adjacent encoded words", "Subject: " + repeated("=?UTF-8?Q?=C3=A7?= ", bytes) + "\r\n\r\nx"},
      {"brackets", "References: " + repeated("<", bytes) + "\r\n\r\nx"},
      {"encoded display names", "To: " + repeated("=?a?b?c <a@example.pt>, ", bytes) + "\r\n\r\nx"},
      {"encoded-word starts in a file name",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: application/pdf; name=\"" +
           repeated("=?a?b?c", bytes) + "\"\r\n\r\nx\r\n--b--\r\n"},
      {"parameters", "Content-Type: application/pdf; " + repeated("name=\"=?;", bytes) + "\r\n\r\nx"},
      {"extended parameters", "Content-Type: application/pdf; " + repeated("a*=x'", bytes) + "\r\n\r\nx"},
      {"quoted extended parameters", "Content-Disposition: attachment; " + repeated("a*=\"x\\'", bytes) + "\r\n\r\nx"},
      {"long unlisted labels",
       "Subject: " + repeated("=?" + std::string(bytes / 200, 'x') + "?Q?a?= ", bytes) + "\r\n\r\nx"},
      {"attached messages",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n" +
           repeated("--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: s\r\n\r\nbody\r\n--b \t junk\r\n", bytes)},
  };
  for (const auto& [name, raw] : messages) {
    const double seconds = seconds_to_parse("From: a@example.pt\r\n" + raw);
    EXPECT_LT(seconds, 3.0 * test_support::kTimeScale) << name;
    std::printf("%-24s %.3f s\n", name.c_str(), seconds);
  }
}

TEST(Parse, MailUnderAnUnlistedCharsetIsReadAsUndeclaredText) {
  // glibc's ISO-2022-CN-EXT refuses a text ending in SO only after taking all of it: the MIME
  // library's own decoding of the Subject and From died on it, and a body was read on past its
  // part. Such a label is on no list: its text reads as UTF-8 when valid, as Latin-1 otherwise.
  struct Case {
    std::string file;
    std::string subject;
    std::string body_text;
    std::vector<std::string> attachment_bytes;
    std::vector<std::string> attachment_names = {};
  };
  const std::vector<Case> cases = {
      {"iso-2022-cn-ext-subject.eml", "\x0e", "Ol\u00e1\r\n", {}},
      {"iso-2022-cn-ext-from.eml", "Promo", "x\r\n", {}},
      {"iso-2022-cn-ext-body.eml", "Promo", "\x0e", {}},
      {"iso-2022-cn-ext-slice.eml", "Promo", "Promo\x0e", {"SECRET BYTES AFTER THE PART SECRET BYTES AFTER THE PART"},
       {"secret.bin"}},
      // A quote in the disposition's own word, which the library does not follow.
      {"unlisted-charset-after-quote.eml", "Promo", "Promo", {"DATA"}, {"caf\u00e9.pdf"}},
      // The library unfolds a bare CR away: "=", CR, "?" starts an encoded word, and a label
      // holding a CR is no listed one.
      {"unlisted-charset-bare-cr.eml", "\x0e", "Promo\r\n", {}},
      // A quote left open, an escaped "'": the library reads a charset where a careful reader would not.
      {"unlisted-charset-unclosed-quote.eml", "Promo", "Promo", {"DATA"}, {"caf\u00e9.pdf"}},
      // The library's header value ends at a NUL, and a quote closed only after one is open to it.
      {"unlisted-charset-nul-in-quotes.eml", "Promo", "Promo", {"DATA"}, {"caf\u00e9"}},
      // The library decodes a parameter field twice: a word whose text is an encoded word itself.
      {"unlisted-charset-inside-encoded-word.eml", "Promo", "Promo", {"DATA"}, {"=?iso-2022-cn-ext?B?Dg==?="}},
      // A "'" of the name would read as the end of a charset once the unlisted one is gone.
      {"unlisted-charset-three-apostrophes.eml", "Promo", "Promo", {"DATA"},
       {"relat\u00f3rio mar\u00e7o D'\u00c1vila.pdf"}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_message(fixture(c.file));
    ASSERT_TRUE(parsed.ok()) << c.file;
    EXPECT_EQ(parsed->sender, "promo@mailer.example.cn") << c.file;
    EXPECT_EQ(parsed->subject, c.subject) << c.file;
    EXPECT_EQ(parsed->body_text, c.body_text) << c.file;
    ASSERT_EQ(parsed->attachments.size(), c.attachment_bytes.size()) << c.file;
    for (std::size_t i = 0; i < c.attachment_bytes.size(); ++i) {
      EXPECT_EQ(parsed->attachments[i].bytes, c.attachment_bytes[i]) << c.file;
      EXPECT_EQ(parsed->attachments[i].filename, c.attachment_names[i]) << c.file;
    }
  }
}

TEST(Parse, UnlistedLabelsAreReadAsUndeclaredWhereverTheyStand) {
  struct Case {
    std::string headers;  ///< of the message
    std::string part;     ///< the headers of an attached part
    std::string subject;
    std::string recipients;
    std::string filename;
    std::string attachment;
  };
  const std::string cn = "=?iso-2022-cn-ext?B?Dg==?=";
  const std::vector<Case> cases = {
      // One charset in two spellings and with a language: the words are read together.
      {"Subject: =?ISO-2022-CN-EXT?Q?caf=E9?= =?iso-2022-cn-ext*zh?B?Dg==?=\r\n", "", "caf\u00e9\x0e", "", "", ""},
      {"To: " + cn + " <ana@example.pt>, \"" + cn + "\" <rui@example.pt>\r\nSubject: s " + cn + "\r\n", "", "s \x0e",
       "ana@example.pt, rui@example.pt", "", ""},
      {"", "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"" + cn + ".pdf\"\r\n", "", "",
       "\x0e.pdf", "DATA\xe9"},
      {"", "Content-Type: application/pdf; name=" + cn + "\r\n", "", "", "\x0e", "DATA\xe9"},
      {"", "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*=iso-2022-cn-ext''caf%C3%A9.pdf\r\n",
       "", "", "caf\u00e9.pdf", "DATA\xe9"},
      {"",
       "Content-Type: application/pdf\r\nContent-Disposition: attachment;\r\n filename*0*=\"iso-2022-cn-ext'zh'caf%C3\";\r\n"
       " filename*1*=%A9.pdf\r\n",
       "", "", "caf\u00e9.pdf", "DATA\xe9"},
      // Not UTF-8, so Latin-1: with an unlisted charset and with none.
      {"", "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*=x-unlisted'pt'caf%E9.pdf\r\n", "",
       "", "caf\u00e9.pdf", "DATA\xe9"},
      {"", "Content-Type: application/pdf; name*=''caf%E9.pdf\r\n", "", "", "caf\u00e9.pdf", "DATA\xe9"},
      {"", "Content-Type: text/plain; charset=iso-2022-cn-ext; name=\"a.txt\"\r\nContent-Transfer-Encoding: 8bit\r\n", "",
       "", "a.txt", "DATA\u00e9"},
      {"", "Content-Type: text/plain; charset=x-unlisted; name=\"b.txt\"\r\nContent-Transfer-Encoding: 8bit\r\n", "",
       "", "b.txt", "DATA\u00e9"},
  };
  for (const Case& c : cases) {
    std::string raw = "From: a@example.pt\r\n" + c.headers +
                      "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nhi\r\n";
    if (!c.part.empty()) raw += "--B\r\n" + c.part + "\r\nDATA\xe9\r\n";
    raw += "--B--\r\n";
    auto parsed = parse_message(raw);
    ASSERT_TRUE(parsed.ok()) << raw;
    EXPECT_EQ(parsed->subject, c.subject) << raw;
    EXPECT_EQ(parsed->recipients, c.recipients) << raw;
    ASSERT_EQ(parsed->attachments.size(), c.part.empty() ? 0u : 1u) << raw;
    if (c.part.empty()) continue;
    EXPECT_EQ(parsed->attachments[0].filename, c.filename) << raw;
    EXPECT_EQ(parsed->attachments[0].bytes, c.attachment) << raw;
  }
}

/// The bytes the allocator holds for the process now.
std::size_t allocated_bytes() {
#if QUENDRA_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

TEST(Parse, DistinctCharsetLabelsLeaveNoMemoryBehind) {
  // Ten messages of 60,000 encoded words, each under a label of its own, then ten of 2,000 parts
  // whose charsets and RFC 2231 names are under labels of their own: nothing may keep a trace of
  // a label once its message is parsed.
  auto label = [](int n, int i) { return "x-" + std::to_string(n) + "-" + std::to_string(i); };
  auto words = [&](int n) {
    std::string subject;
    for (int i = 0; i < 60000; ++i) subject += " =?" + label(n, i) + "?Q?a?=";
    return "From: a@example.pt\r\nSubject:" + subject + "\r\n\r\nx";
  };
  auto parts = [&](int n) {
    std::string raw = "From: a@example.pt\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n";
    for (int i = 0; i < 2000; ++i) {
      raw += "--B\r\nContent-Type: text/plain; charset=" + label(n, i) + "\r\nContent-Disposition: attachment; filename*=" +
             label(n, i) + "''a.txt\r\n\r\na\r\n";
    }
    return raw + "--B--\r\n";
  };
  for (const auto& [name, message] : {std::pair<std::string, std::function<std::string(int)>>{"encoded words", words},
                                      {"parts", parts}}) {
    ASSERT_TRUE(parse_message(message(0)).ok());
    const auto before = static_cast<std::int64_t>(allocated_bytes());
    for (int n = 1; n < 10; ++n) {
      auto parsed = parse_message(message(n));
      ASSERT_TRUE(parsed.ok());
      EXPECT_TRUE(parsed->subject.size() == 60000u || parsed->attachments.size() == 2000u) << name;
    }
    const auto grown = static_cast<std::int64_t>(allocated_bytes()) - before;
    std::printf("%s: after nine more messages the allocator holds %lld bytes more\n", name.c_str(),
                static_cast<long long>(grown));
    EXPECT_LT(grown, 1 << 20) << name;
  }
}

}  // namespace

namespace {

TEST(Parse, AMultipartWithoutAWrittenBoundaryIsReadWithoutMakingOneUp) {
  // The inner multipart's boundary is cut off by its open quote; GMime's own getter would make
  // one up and rewrite a Content-Type whose parameter list takes it gigabytes to write out.
  const auto start = std::chrono::steady_clock::now();
  auto parsed = parse_message(fixture("multipart-boundary-left-open.eml"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3.0 * test_support::kTimeScale);
  EXPECT_EQ(parsed->sender, email::parse::kPlaceholderSender);
}

}  // namespace
