#include "src/email/ms_signin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fd.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "src/email/cache.h"
#include "src/email/graph_request.h"
#include "src/email/graph_token.h"

namespace email::graph {
namespace {

using base::Result;

/// The most of a browser's request head that is read.
constexpr std::size_t kRequestLimit = 8192;
/// How long one connection may take to send its request head.
constexpr std::chrono::seconds kRequestWait{10};
/// Connections read at the same time; more are closed at once.
constexpr std::size_t kMaxConnections = 16;

constexpr std::string_view kReturnPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n"
    "<html><body>Pode voltar à Quendra.</body></html>";
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Reads errno, so it must be called right after the call that failed, before anything else can
// overwrite it.
std::string os_error(const char* what) { return std::string(what) + ": " + base::os_error_text(errno); }

// The time left as a poll timeout. A past deadline gives 0, because a negative timeout would make
// poll wait without end; the upper clamp of 2^30 ms (about 12 days) keeps the value within an int.
int millis_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1 << 30));
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away: nothing more to tell it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

/// The target of a raw request's first line (its second blank-separated field), or none.
std::optional<std::string_view> request_target(std::string_view request) {
  if (request.empty()) return std::nullopt;
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view target = line.substr(first + 1);
  // For "GET /callback?code=x HTTP/1.1" this yields "/callback?code=x". Without a second blank,
  // find gives npos and the rest of the line is the target.
  return target.substr(0, target.find(' '));
}

/// The path of the request line's target (before any "?"), or none.
std::optional<std::string> request_path(std::string_view request) {
  auto target = request_target(request);
  if (!target) return std::nullopt;
  return std::string(target->substr(0, target->find('?')));
}

/// A refusal code as it may be shown: letters, digits and "_.-", at most 64 of them.
std::string printable_code(std::string_view code) {
  // The code comes from the request and ends up in an error message, so other characters are
  // dropped, not replaced: "access denied!" becomes "accessdenied". The limit counts the
  // characters kept.
  std::string out;
  for (char c : code) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-')
      out += c;
  }
  return out;
}

/// The loopback listener of one sign-in.
struct Listener {
  base::Fd socket;
  int port = 0;
};

Result<Listener> listen_on_loopback() {
  base::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return base::err(os_error("failed to open the sign-in listener"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port; getsockname below reads back which one, and sign_in
  // puts it in the redirect address.
  addr.sin_port = 0;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::err(os_error("failed to bind the sign-in listener"));
  if (::listen(s.get(), 8) != 0) return base::err(os_error("failed to listen for the sign-in"));
  socklen_t len = sizeof addr;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return base::err(os_error("failed to read the sign-in listener's port"));
  return Listener{std::move(s), ntohs(addr.sin_port)};
}

/// The browser's return: the code and the connection it came on.
struct Callback {
  // The connection travels with the code so that sign_in can answer the browser after the token
  // exchange, not before.
  std::string code;
  base::Fd connection;
};

/// A connection whose request head is being read.
struct Incoming {
  base::Fd socket;
  std::string head;
  std::chrono::steady_clock::time_point deadline;
};

/// Reads what is there; true when the head is complete (blank line, size limit or the peer's end).
bool read_more(Incoming& in) {
  char buffer[2048];
  // The room left is never 0 here, since a head at the limit is reported complete and its
  // connection dropped; a zero-length read would look like the peer's end. MSG_DONTWAIT is needed
  // because the accepted sockets are blocking.
  const ssize_t n = ::recv(in.socket.get(), buffer, std::min(sizeof buffer, kRequestLimit - in.head.size()), MSG_DONTWAIT);
  // A lasting error also counts as complete: the caller judges what has arrived and then drops the
  // connection.
  if (n < 0) return errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
  if (n == 0) return true;
  in.head.append(buffer, static_cast<std::size_t>(n));
  // The whole head is searched, not just the new piece, because the blank line may be split across
  // two reads.
  return in.head.size() >= kRequestLimit || in.head.find("\r\n\r\n") != std::string::npos;
}

/// Waits until the deadline for the browser's request to "/callback" with the state sent.
/// Connections are read side by side, at most kMaxConnections of them with at most kRequestLimit
/// bytes each, so one that stalls holds up nothing and a flood holds no more; a callback without
/// the state is answered 400, other paths 404, and each is closed.
Result<Callback> await_callback(const Listener& listener, const std::string& state,
                                std::chrono::steady_clock::time_point deadline) {
  using Kind = CallbackReading::Kind;
  std::vector<Incoming> open;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return base::err("Microsoft sign-in was not completed in time");
    auto wake = deadline;
    for (const Incoming& in : open) wake = std::min(wake, in.deadline);
    std::vector<pollfd> fds{{listener.socket.get(), POLLIN, 0}};
    for (const Incoming& in : open) fds.push_back({in.socket.get(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), millis_until(wake));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return base::err(os_error("failed to wait for the sign-in"));

    for (std::size_t i = open.size(); i-- > 0;) {
      const bool timed_out = std::chrono::steady_clock::now() >= open[i].deadline;
      const bool done = (fds[i + 1].revents != 0 && read_more(open[i]));
      if (done) {
        auto reading = read_callback(open[i].head, state);
        switch (reading.kind) {
          case Kind::code:
            return Callback{std::move(reading.value), std::move(open[i].socket)};
          case Kind::refused:
            return base::err("Microsoft sign-in was refused: " + reading.value);
          case Kind::no_code:
            return base::err("Microsoft sign-in did not return a code");
          case Kind::wrong_state:
            write_all(open[i].socket.get(), kBadRequest);
            break;
          case Kind::other_path:
            write_all(open[i].socket.get(), kNotFound);
            break;
        }
      }
      if (done || timed_out) open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents & POLLIN) {
      base::Fd connection(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection.valid()) {
        if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN)
          return base::err(os_error("failed to accept the sign-in callback"));
      } else if (open.size() < kMaxConnections) {
        open.push_back({std::move(connection), std::string(), std::chrono::steady_clock::now() + kRequestWait});
      }
    }
  }
}

}  // namespace

Result<std::string> rand_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from
    // where it stopped.
    const ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::err(base::os_error_text(errno));
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = cache::base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The raw 32 digest bytes are encoded, not their hex form, which gives 43 characters.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> random_uuid() {
  auto bytes = rand_bytes(16);
  if (!bytes.ok()) return base::err(bytes.error());
  std::string& b = *bytes;
  // The high four bits of byte 6 hold the version (0xff becomes 0x4f), and the top two bits of
  // byte 8 the variant (0xff becomes 0xbf).
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    out += kHex[static_cast<unsigned char>(b[i]) >> 4];
    out += kHex[static_cast<unsigned char>(b[i]) & 15];
  }
  return out;
}

// The first match wins. Names are compared undecoded and pieces without "=" are skipped; "code="
// gives an empty string, not none.
std::optional<std::string> query_param(std::string_view request, std::string_view name) {
  auto target = request_target(request);
  if (!target) return std::nullopt;
  const auto q = target->find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target->substr(q + 1);
  for (;;) {
    const auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return base::utf8_lossy(base::percent_decode(piece.substr(eq + 1), true));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

CallbackReading read_callback(std::string_view head, std::string_view state) {
  using Kind = CallbackReading::Kind;
  const std::string request = base::utf8_lossy(head);
  if (request_path(request) != "/callback") return {Kind::other_path, {}};
  // Only the browser that was sent to the sign-in page knows the state: without it a callback
  // ends nothing, whatever else it says.
  if (query_param(request, "state") != state) return {Kind::wrong_state, {}};
  if (auto refusal = query_param(request, "error")) return {Kind::refused, printable_code(*refusal)};
  auto code = query_param(request, "code");
  if (!code) return {Kind::no_code, {}};
  return {Kind::code, std::move(*code)};
}

Result<std::string> address_of_profile(const framework::Json& profile) {
  const framework::Json* candidate = nullptr;
  if (profile.is_object()) {
    auto mail = profile.find("mail");
    if (mail != profile.end()) {
      // Presence alone decides: a "mail" that is null is still the candidate and leads to the
      // error below, without a look at "userPrincipalName".
      candidate = &*mail;
    } else {
      auto upn = profile.find("userPrincipalName");
      if (upn != profile.end()) candidate = &*upn;
    }
  }
  if (!candidate || !candidate->is_string()) return base::err("Microsoft profile has no mailbox address");
  return candidate->get<std::string>();
}

Result<std::string> profile_address(const Settings& settings, const std::string& access_token) {
  auto profile = graph_get(settings, access_token, settings.graph_base + "/me?$select=mail,userPrincipalName");
  if (!profile.ok()) return base::err(profile.error());
  return address_of_profile(*profile);
}

Result<SignedIn> sign_in(const Settings& given, const BrowserOpener& open_browser, std::chrono::milliseconds wait) {
  // The code exchange and the profile share one client and so its kept connection.
  const Settings settings = conversation(given);
  auto verifier_bytes = rand_bytes(32);
  if (!verifier_bytes.ok()) return base::err(verifier_bytes.error());
  const std::string verifier = base64url(*verifier_bytes);
  const std::string challenge = pkce_challenge(verifier);
  auto state_bytes = rand_bytes(32);
  if (!state_bytes.ok()) return base::err(state_bytes.error());
  const std::string state = base64url(*state_bytes);

  auto listener = listen_on_loopback();
  if (!listener.ok()) return base::err(listener.error());
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port) + "/callback";
  const std::string authorize = settings.authorize_endpoint() + "?client_id=" + settings.client_id +
                                "&response_type=code&redirect_uri=" + urlencoding(redirect_uri) +
                                "&response_mode=query&scope=" + urlencoding(settings.scope) +
                                "&code_challenge=" + challenge + "&code_challenge_method=S256" +
                                "&prompt=select_account&state=" + state;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The listener listens already, so the browser's return cannot come too early.
  auto opened = open_browser(authorize);
  if (!opened.ok()) return base::err(opened.error());

  auto callback = await_callback(*listener, state, deadline);
  if (!callback.ok()) return base::err(callback.error());

  const std::string form = "client_id=" + settings.client_id + "&grant_type=authorization_code&code=" +
                           urlencoding(callback->code) + "&redirect_uri=" + urlencoding(redirect_uri) +
                           "&code_verifier=" + verifier;
  auto token = token_request(settings, form);
  if (!token.ok()) return base::err(token.error());
  write_all(callback->connection.get(), kReturnPage);

  auto address = profile_address(settings, token->access_token);
  if (!address.ok()) return base::err(address.error());
  SignedIn out{std::move(*address), secret_from_token(settings, std::move(*token))};
  return out;
}

}  // namespace email::graph
