#pragma once
// One TCP connection secured by TLS from its first byte, with bounded waits, for the IMAP client.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace email::imap {

/// How connections are made: extra trust and the bounds of every wait.
struct Options {
  std::string extra_ca_file;                          ///< one more trusted CA (PEM) besides the system roots
  std::chrono::milliseconds connect_timeout{30'000};  ///< bound of one TCP connection attempt
  std::chrono::milliseconds stall_timeout{120'000};   ///< longest wait for the next byte (or a write)
  std::size_t max_response_bytes = 128u << 20;        ///< largest response (and message) taken in
};

/// A TLS connection to one server; closing it sends nothing more.
class TlsConnection {
 public:
  TlsConnection() = default;
  ~TlsConnection();
  TlsConnection(TlsConnection&& other) noexcept;
  TlsConnection& operator=(TlsConnection&& other) noexcept;
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  /// Resolves `host`, connects to `port` (addresses in the resolver's order) and runs the TLS
  /// handshake with `host` as the server name; the step's failure text otherwise.
  static base::Result<TlsConnection> open(const std::string& host, std::uint16_t port, const Options& options);

  /// Writes all bytes; "io: …" failure texts.
  base::Result<void> write_all(std::string_view bytes);
  /// Reads what is available (blocking up to the stall bound); an empty text means the peer closed.
  base::Result<std::string> read_some();
  /// Closes the connection (idempotent).
  void close();

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

/// True when the text is a host name the TLS layer accepts as a server name.
bool valid_dns_name(std::string_view name);

}  // namespace email::imap
