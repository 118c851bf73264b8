// The message parser over a corpus of real-world-shaped messages, and the rules it adds to GMime.

#include "src/email/parse.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/email/base64_decode.h"
#include "tests/support/fixture_file.h"

namespace {

using email::parse::parse_message;
using email::parse::ParsedMessage;

std::string fixture(const std::string& name) {
  auto bytes = test_support::read_fixture("mail/" + name);
  EXPECT_TRUE(bytes) << name;
  return bytes.value_or("");
}

struct ExpectedAttachment {
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition_type;  // the type the dump must start with
  std::optional<std::string> content_id;
  std::size_t size;
  std::string sha256;
};

struct Expected {
  std::string file;
  std::string sender;
  std::string recipients;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> message_id;
  std::optional<std::string> sent_at;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::vector<ExpectedAttachment> attachments;
};

const std::string kPng = "00023965829ad187893d5eb1aedff72a9e9e179f2a867e15f90c19b32064eb5a";
const std::optional<std::string> kNone;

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
     {{"attachment", "message/rfc822", "{type: \"attachment\"", kNone, 137,
       "013344def1dad95bea243b1b1d5795c469a3ad63250afa25b6d6c012026841cb"}}},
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
};

TEST(ParseCorpus, EveryMessageGivesItsFields) {
  for (const Expected& e : kCorpus) {
    SCOPED_TRACE(e.file);
    auto parsed = parse_message(fixture(e.file));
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
      EXPECT_EQ(a.sha256, email::parse::sha256_hex(a.bytes));
    }
  }
}

TEST(ParseCorpus, TheAttachedMessageKeepsItsOwnHeaders) {
  auto parsed = parse_message(fixture("attached-message.eml"));
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->attachments.size(), 1u);
  auto inner = parse_message(parsed->attachments[0].bytes);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->subject, "Pedido original");
  EXPECT_EQ(inner->sender, "cliente@example.com");
}

TEST(Parse, UnreadableInput) {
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
  EXPECT_EQ(parsed->body_html, "<html><body>a&lt;b<br/>c & d > e</body></html>");
  EXPECT_EQ(email::parse::text_to_html(""), "<html><body></body></html>");
}

TEST(Parse, AttachmentNamesAndTypes) {
  struct Case {
    std::string headers;
    std::string filename;
    std::string mime_type;
    bool has_disposition;
  };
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
    EXPECT_EQ(a.bytes, "DATA");
  }
}

TEST(Parse, EmptyAttachmentsAreDroppedWithoutGaps) {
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
  const int depth = 20000;
  for (int i = 1; i < depth; ++i) {
    raw += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
           "\r\n\r\n";
  }
  raw += "--b" + std::to_string(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
  auto parsed = parse_message(raw);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->subject, "deep");
  EXPECT_EQ(parsed->sender, "a@example.pt");
}

TEST(Parse, DatesKeepTheWrittenOffset) {
  struct Case {
    std::string date;
    std::optional<std::string> sent_at;
  };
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

TEST(Base64Decoder, DecodesExactlyAsGMimesTransferDecoder) {
  g_mime_init();
  std::mt19937 rng(7);
  const std::string symbols = "QUJDRA+/=\r\n !x-";
  for (int round = 0; round < 3000; ++round) {
    std::string text(rng() % 48, ' ');
    for (char& c : text) c = symbols[rng() % symbols.size()];
    unsigned char expected[64];
    int state = 0;
    guint32 save = 0;
    std::size_t n = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                                       expected, &state, &save);
    // Whole, and cut into two pieces anywhere.
    EXPECT_EQ(email::parse::decode_base64(text), std::string(reinterpret_cast<char*>(expected), n)) << text;
    std::size_t cut = text.empty() ? 0 : rng() % text.size();
    std::string out(email::parse::Base64Decoder::max_decoded(text.size()) + 3, '\0');
    email::parse::Base64Decoder decoder;
    auto* base = reinterpret_cast<unsigned char*>(out.data());
    std::size_t written = decoder.decode(std::string_view(text).substr(0, cut), base);
    written += decoder.decode(std::string_view(text).substr(cut), base + written);
    out.resize(written);
    EXPECT_EQ(out, std::string(reinterpret_cast<char*>(expected), n)) << text << " cut at " << cut;
  }
}

}  // namespace
