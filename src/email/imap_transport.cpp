/*
 * Opens verified TLS connections to a mail server and moves bytes over them with bounded waits.
 * TlsConnection::open resolves the host, tries its addresses, puts OpenSSL on the connected socket
 * through a small BIO of its own and does the handshake; write_all and read_some then work on that
 * SSL object. The connection owns socket, context and SSL object as raw handles, which close()
 * releases and a move hands over. Failures travel through errno and OpenSSL's per-thread error
 * queue, so both are reset before a TLS call and read right after it.
 */
#include "src/email/imap_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/os_error.h"

namespace email::imap {
namespace {

/// The text of the oldest queued TLS error (the queue is emptied), or `fallback`.
std::string tls_error(const std::string& fallback) {
  // Fetched before the clear, which would discard it; a code of 0 means the queue was empty.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// ---- a socket BIO that never raises SIGPIPE ----

int bio_write(BIO* bio, const char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  ssize_t n;
  do {
    // With MSG_NOSIGNAL a write to a closed connection fails with EPIPE instead of killing the
    // process. No retry flag is set on the BIO, so an expired timeout reaches io_cause as
    // SSL_ERROR_SYSCALL with errno intact.
    n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  ssize_t n;
  do {
    // A signal is no failure, so the call is repeated. A result of 0 is the peer's end of stream.
    n = ::recv(fd, data, static_cast<std::size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// OpenSSL flushes during the handshake and takes a result of 0 as failure, so flush must report
// success though nothing is buffered here.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO not marked initialised. The descriptor itself
  // follows later through BIO_set_data.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  // Built once, thread-safely, on first use and kept for the life of the process, because
  // connections share it.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "imap socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

/// One address to try.
struct Target {
  // Large enough for IPv4 and IPv6; len holds the size really used.
  sockaddr_storage addr{};
  socklen_t len = 0;
};

/// The addresses of the host: itself when it is an IP address, else the resolver's answer.
base::Result<std::vector<Target>> resolve(const std::string& host, std::uint16_t port, bool& is_ip) {
  std::vector<Target> out;
  Target t;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&t.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&t.addr);
  // An address literal skips the resolver. is_ip also tells open() whether to check the
  // certificate against an address or a name.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    t.len = sizeof(sockaddr_in);
    is_ip = true;
    out.push_back(t);
    return out;
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    t.len = sizeof(sockaddr_in6);
    is_ip = true;
    out.push_back(t);
    return out;
  }
  is_ip = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves its cause in errno; other codes have their own texts.
    const std::string reason = rc == EAI_SYSTEM ? base::os_error_with_code(errno) : ::gai_strerror(rc);
    return base::err("failed to lookup address information: " + reason);
  }
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    Target r;
    std::memcpy(&r.addr, ai->ai_addr, ai->ai_addrlen);
    r.len = static_cast<socklen_t>(ai->ai_addrlen);
    // The lookup was made without a service, so the port has to be filled in here, in network byte
    // order.
    if (ai->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(&r.addr)->sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6*>(&r.addr)->sin6_port = htons(port);
    out.push_back(r);
  }
  ::freeaddrinfo(found);
  if (out.empty()) return base::err("could not resolve to any address");
  return out;
}

/// A connected socket within the bound, or the OS error code of the failure.
int connect_one(const Target& target, std::chrono::milliseconds bound, int& error) {
  // Non-blocking, so that connect() returns at once and poll() can bound the wait.
  const int fd = ::socket(target.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Saved before close(), which may change errno.
    error = errno;
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(bound.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) {
    error = ETIMEDOUT;
    ::close(fd);
    return -1;
  }
  // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (rc < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
    error = rc < 0 ? errno : (so_error ? so_error : errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

/// Makes the socket blocking with every read and write bounded by `stall`.
void bound_waits(int fd, std::chrono::milliseconds stall) {
  // The socket timeouts below take effect only on a blocking socket, so the mode from connect_one
  // is undone.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(stall.count() / 1000);
  // A stall of 1500 ms becomes 1 s and 500000 µs. A stall of 0 would mean no bound at all.
  tv.tv_usec = static_cast<suseconds_t>((stall.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Sends short commands at once instead of holding them back until earlier data is acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

/// The cause of a failed TLS read, write or handshake.
std::string io_cause(SSL* ssl, int ret, int saved_errno) {
  const int kind = SSL_get_error(ssl, ret);
  if (kind == SSL_ERROR_SYSCALL) {
    ERR_clear_error();
    // An expired socket timeout shows up as EAGAIN, whose text would mislead, so it is reported as
    // a timeout.
    if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) return base::os_error_with_code(ETIMEDOUT);
    if (saved_errno != 0) return base::os_error_with_code(saved_errno);
    return "connection closed by the server";
  }
  if (kind == SSL_ERROR_ZERO_RETURN) return "connection closed by the server";
  return tls_error("TLS failure");
}

}  // namespace

bool valid_dns_name(std::string_view name) {
  // One trailing dot, the mark of a fully qualified name, is allowed and does not count towards
  // the length.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The <= lets an empty last label be seen: "a.." is cut to "a.", start reaches 2, the size, and
  // the empty label is refused.
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

TlsConnection::~TlsConnection() { close(); }

// The source is left with no handles, so its destructor releases nothing.
TlsConnection::TlsConnection(TlsConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), ctx_(std::exchange(other.ctx_, nullptr)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TlsConnection& TlsConnection::operator=(TlsConnection&& other) noexcept {
  // Without this check a self-move would close the very connection it should keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    ctx_ = std::exchange(other.ctx_, nullptr);
    ssl_ = std::exchange(other.ssl_, nullptr);
  }
  return *this;
}

void TlsConnection::close() {
  // The SSL object goes first, as it uses the socket; the BIO has no destroy callback, so the
  // descriptor is closed separately below. Resetting the handles makes a second close() harmless.
  if (ssl_) SSL_free(ssl_);  // frees the BIO too
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  fd_ = -1;
}

base::Result<TlsConnection> TlsConnection::open(const std::string& host, std::uint16_t port,
                                                     const Options& options) {
  // Resolve and connect: every address in turn; the last failure is the one reported.
  bool is_ip = false;
  auto targets = resolve(host, port, is_ip);
  if (!targets.ok()) return base::err(targets.error());
  // Holds each handle as soon as it exists, so the early returns below release them through the
  // destructor.
  TlsConnection conn;
  int last_error = 0;
  for (const Target& target : *targets) {
    // The timeout applies to each address, so a host with three silent addresses can take three
    // times as long.
    conn.fd_ = connect_one(target, options.connect_timeout, last_error);
    if (conn.fd_ >= 0) break;
  }
  if (conn.fd_ < 0) return base::err(base::os_error_with_code(last_error));
  bound_waits(conn.fd_, options.stall_timeout);

  // A fresh client configuration for this connection: TLS 1.2 or 1.3, the system roots plus the
  // configured extra CA, no client certificate, no ALPN, no session reuse.
  if (!is_ip && !valid_dns_name(host)) return base::err("invalid dns name");
  ERR_clear_error();
  conn.ctx_ = SSL_CTX_new(TLS_client_method());
  if (!conn.ctx_) return base::err(tls_error("cannot create a TLS configuration"));
  SSL_CTX_set_min_proto_version(conn.ctx_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(conn.ctx_, TLS1_3_VERSION);
  // Makes the handshake fail on a bad chain or name; a client does not insist on this by default.
  SSL_CTX_set_verify(conn.ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(conn.ctx_, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(conn.ctx_, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_default_verify_paths(conn.ctx_);
  if (!options.extra_ca_file.empty() &&
      SSL_CTX_load_verify_locations(conn.ctx_, options.extra_ca_file.c_str(), nullptr) != 1) {
    return base::err("cannot read the trusted certificate file: " + tls_error("unreadable"));
  }
  conn.ssl_ = SSL_new(conn.ctx_);
  BIO* bio = conn.ssl_ ? BIO_new(socket_method()) : nullptr;
  if (!bio) return base::err(tls_error("cannot create a TLS connection"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(conn.fd_)));
  // Hands the BIO over to the SSL object for both directions; it must not be freed separately.
  SSL_set_bio(conn.ssl_, bio, bio);
  X509_VERIFY_PARAM* param = SSL_get0_param(conn.ssl_);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // only host names.
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(conn.ssl_, host.c_str());
    // "*.example.com" may still match, but a wildcard within a label, such as "im*.example.com",
    // may not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }

  errno = 0;
  const int ret = SSL_connect(conn.ssl_);
  if (ret != 1) {
    const int saved = errno;
    // Asked first, because a refused certificate would otherwise appear only as a general
    // handshake failure.
    const long verdict = SSL_get_verify_result(conn.ssl_);
    if (verdict != X509_V_OK) {
      ERR_clear_error();
      return base::err(std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verdict));
    }
    return base::err(io_cause(conn.ssl_, ret, saved));
  }
  return conn;
}

base::Result<void> TlsConnection::write_all(std::string_view bytes) {
  if (!ssl_) return base::err("connection is closed");
  while (!bytes.empty()) {
    ERR_clear_error();
    errno = 0;
    // SSL_write takes an int length, so large data goes in pieces of at most 1 MiB: 2.5 MiB takes
    // three rounds. Empty input never reaches the call.
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) return base::err(io_cause(ssl_, n, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::string> TlsConnection::read_some() {
  if (!ssl_) return base::err("connection is closed");
  // A TLS record carries at most 16384 bytes of plaintext, so one read can take a whole record.
  char buf[16384];
  ERR_clear_error();
  errno = 0;
  const int n = SSL_read(ssl_, buf, sizeof buf);
  if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  const int saved = errno;
  const int kind = SSL_get_error(ssl_, n);
  // The end of the stream, either announced by the peer or a bare close that left errno at 0. It
  // is answered as an empty string, which real data never is.
  if (kind == SSL_ERROR_ZERO_RETURN || (kind == SSL_ERROR_SYSCALL && saved == 0)) {
    ERR_clear_error();
    return std::string();
  }
  return base::err(io_cause(ssl_, n, saved));
}

}  // namespace email::imap
