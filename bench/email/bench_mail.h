#pragma once
// Messages for the e-mail benchmarks: a court notification with text and HTML bodies and
// attachments of chosen sizes (random bytes, base64 in 76-character lines).

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "src/email/cache.h"

namespace bench_mail {

// Each draw gives eight bytes, lowest first. For n = 10 there are two draws, and six bytes of the
// second go unused.
inline std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// The reserve counts two bytes of line end per line: 100 symbols make lines of 76 and 24, 104
// bytes in all. The append stops by itself at the end of a short last line.
inline std::string base64_lines(const std::string& bytes) {
  std::string encoded = email::cache::base64(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < encoded.size(); i += 76) {
    out.append(encoded, i, 76);
    out += "\r\n";
  }
  return out;
}

/// A short plain-text message (about 600 bytes) with a Message-ID of its own per tag and index.
inline std::string short_message(int index, const std::string& tag) {
  const std::string n = std::to_string(index);
  return "From: Tribunal <secretaria@tribunal.example.pt>\r\nTo: ana@escritorio.example.pt\r\n"
         "Subject: Notifica\xC3\xA7\xC3\xA3o " + tag + " " + n + "\r\nDate: Tue, 5 Mar 2024 09:07:02 +0000\r\n"
         "Message-ID: <" + tag + "-" + n + "@tribunal.example.pt>\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nFica notificado do despacho proferido no processo " + n +
         ", cuja c\xC3\xB3pia segue.\r\n" + std::string(400, '.') + "\r\n";
}

/// A message with a text body, an HTML body and attachments of the given sizes.
inline std::string message_with_attachments(int index, const std::vector<std::size_t>& sizes, std::mt19937_64& rng) {
  std::string m = "From: Tribunal <secretaria@tribunal.example.pt>\r\nTo: ana@escritorio.example.pt\r\n"
                  "Subject: =?UTF-8?Q?Notifica=C3=A7=C3=A3o_n=C2=BA_" + std::to_string(index) + "?=\r\n"
                  "Date: Tue, 5 Mar 2024 09:07:02 +0000\r\nMessage-ID: <bench-" + std::to_string(index) +
                  "@tribunal.example.pt>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n"
                  "--mix\r\nContent-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n"
                  "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  for (int i = 0; i < 40; ++i) m += "Fica V. Ex.a notificada da decisao proferida no processo indicado.\r\n";
  m += "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>";
  for (int i = 0; i < 40; ++i) m += "<p>Fica V. Ex.<sup>a</sup> notificada da decis&atilde;o proferida.</p>\r\n";
  // The inner multipart must be closed here, so that the attachments belong to the outer one.
  m += "</body></html>\r\n--alt--\r\n";
  for (std::size_t k = 0; k < sizes.size(); ++k) {
    m += "--mix\r\nContent-Type: application/pdf; name=\"doc" + std::to_string(k) +
         ".pdf\"\r\nContent-Disposition: attachment; filename=\"doc" + std::to_string(k) +
         ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // The encoded lines end in CRLF, which puts the next boundary at the start of a line as MIME
    // requires.
    m += base64_lines(random_bytes(sizes[k], rng));
  }
  m += "--mix--\r\n";
  return m;
}

}  // namespace bench_mail
