#include "platform/http/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/err.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/http/global.h"
#include "base/ascii.h"
#include "platform/url/url.h"

namespace platform::http {

namespace {

using base::equals_ascii_ci;

/// The system's trusted roots, one file per certificate under its subject hash.
constexpr const char* kSystemCertFolder = "/etc/ssl/certs";

bool is_followed_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// State of one hop (one request/answer) of a transfer.
struct Hop {
  const Request* request = nullptr;
  bool follow = false;          ///< redirects are followed: a redirect answer's body is dropped
  bool answered = false;        ///< a byte of the answer arrived
  int status = 0;
  bool has_location = false;
  std::vector<Header> headers;
  std::string body;
  bool cancelled = false;
  // Streamed request body.
  const BodyReader* reader = nullptr;
};

bool hop_is_redirect(const Hop& h) { return h.follow && h.has_location && is_followed_redirect(h.status); }

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  hop->answered = true;
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (1xx interim answers come first): start its headers afresh.
    hop->headers.clear();
    hop->has_location = false;
    std::size_t sp = line.find(' ');
    hop->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (equals_ascii_ci(name, "location")) hop->has_location = true;
  hop->headers.push_back(Header{std::string(name), std::string(value)});
  return size * n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t len = size * n;
  hop->answered = true;
  if (hop_is_redirect(*hop)) return len;  // the body of a redirect answer is not kept
  if (hop->request->on_body) {
    if (!hop->request->on_body(std::string_view(data, len))) {
      hop->cancelled = true;
      return 0;
    }
    return len;
  }
  hop->body.append(data, len);
  return len;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  return hop->reader ? (*hop->reader)(buffer, size * n) : 0;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->request->progress && !hop->request->progress(dlnow, dltotal, ulnow, ultotal)) {
    hop->cancelled = true;
    return 1;
  }
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  BIO* bio = BIO_new_file(path->c_str(), "r");
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(bio);
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Slist {
  curl_slist* p = nullptr;
  ~Slist() { curl_slist_free_all(p); }
  void add(const std::string& line) { p = curl_slist_append(p, line.c_str()); }
};

bool is_body_header(std::string_view name) {
  return equals_ascii_ci(name, "content-type") || equals_ascii_ci(name, "content-length") || equals_ascii_ci(name, "content-encoding") ||
         equals_ascii_ci(name, "transfer-encoding");
}

/// A failure of the connection itself, as a server that closed or reset a kept connection causes.
bool is_connection_fault(CURLcode rc) {
  return rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_GOT_NOTHING;
}

/// A new transfer handle with the settings of the whole client; null when none can be made.
CURL* new_handle(const ClientOptions& options) {
  CURL* h = curl_easy_init();
  if (!h) return nullptr;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (!options.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  if (options.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, options.accept_encoding->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
  if (options.cookies) curl_easy_setopt(h, CURLOPT_SHARE, options.cookies->share());
  // The cookie engine on (in the shared jar when there is one). Set once per handle: the list of
  // cookie files this adds is read and freed by the next transfer, and curl_easy_reset would drop
  // it without freeing it.
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  // The system's roots through their hashed folder: OpenSSL reads only the root a chain needs,
  // where the bundle file would be parsed whole (some 140 certificates) for every connection.
  if (std::filesystem::is_directory(kSystemCertFolder)) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCertFolder);
  }
  if (!options.extra_ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &options.extra_ca_file);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  // A kept handle holds at most one connection per scheme, host and port (requests on it come one
  // after another, and a streamed body never uses a kept handle).
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(kMaxKeptPerHost));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options.max_idle.count()));
  return h;
}

/// Clears what one send pointed the handle at, so a kept handle holds no pointer into a finished send.
void forget_send(CURL* h) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
}

}  // namespace

/// The settings of a client and its kept handles, each holding the connections it made.
struct Client::Pool {
  using Clock = std::chrono::steady_clock;
  struct Kept {
    CURL* handle;
    Clock::time_point last_used;
  };

  explicit Pool(ClientOptions o) : options(std::move(o)) {}
  ~Pool() {
    for (const Kept& k : idle) curl_easy_cleanup(k.handle);
  }

  /// A kept handle (reused = true) or a new one; null when none can be made.
  CURL* take(bool& reused) {
    std::vector<Kept> stale;
    CURL* h = nullptr;
    {
      std::lock_guard<std::mutex> g(mutex);
      // A handle unused for longer than max_idle has nothing worth reusing: its connections go now.
      const auto now = Clock::now();
      std::erase_if(idle, [&](const Kept& k) {
        if (now - k.last_used <= options.max_idle) return false;
        stale.push_back(k);
        return true;
      });
      if (!idle.empty()) {
        h = idle.back().handle;
        idle.pop_back();
      }
    }
    for (const Kept& k : stale) curl_easy_cleanup(k.handle);
    reused = h != nullptr;
    return h ? h : new_handle(options);
  }

  /// Keeps the handle (and its connections) for the next request, or closes it when the pool is full.
  void give_back(CURL* h) {
    forget_send(h);
    {
      std::lock_guard<std::mutex> g(mutex);
      if (idle.size() < kMaxKeptPerHost) {
        idle.push_back(Kept{h, Clock::now()});
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  const ClientOptions options;
  std::mutex mutex;
  std::vector<Kept> idle;  ///< the most recently used last
};

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equals_ascii_ci(h.name, name)) return h.value;
  return std::nullopt;
}

Client::Client(ClientOptions options) : pool_(std::make_unique<Pool>(std::move(options))) { ensure_global_init(); }
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

const ClientOptions& Client::options() const { return pool_->options; }

void Client::close_connections() const {
  std::vector<Pool::Kept> idle;
  {
    std::lock_guard<std::mutex> g(pool_->mutex);
    idle.swap(pool_->idle);
  }
  for (const Pool::Kept& k : idle) curl_easy_cleanup(k.handle);
}

base::Result<Response> Client::send(const Request& original) const {
  auto first = platform::url::parse(original.url, platform::url::Reading::request);
  if (!first) return base::err("invalid URL: " + first.error());
  const ClientOptions& options_ = pool_->options;

  // A kept handle of the pool, or a handle of this send alone: when the client keeps no
  // connections, and for a streamed body, which cannot be sent again on a new connection.
  const bool kept = options_.keep_connections && !original.body_reader;
  char errbuf[CURL_ERROR_SIZE];  // outlives the handle's use below
  bool reused = false;
  CURL* const h = kept ? pool_->take(reused) : new_handle(options_);
  if (!h) return base::err("could not create a transfer handle");
  struct Release {
    Pool* pool;
    CURL* h;
    ~Release() {
      if (pool) {
        pool->give_back(h);
      } else {
        forget_send(h);
        curl_easy_cleanup(h);
      }
    }
  } release{kept ? pool_.get() : nullptr, h};

  // What the current hop sends; redirects may change method, body and headers.
  std::string url = first->text;
  std::string method = original.method.empty() ? "GET" : original.method;
  std::vector<Header> headers = original.headers;
  bool send_body = !original.body.empty() || original.body_reader || method == "POST" || method == "PUT" ||
                   method == "PATCH";
  const platform::url::Url origin = std::move(*first);
  int redirects = 0;

  // The handle keeps the settings of the whole client and is not reset between hops or sends
  // (curl_easy_reset drops the list of cookie files without freeing it); what a hop sets is set at
  // every hop. The cookies of a jar-less client live on the handle, for the redirects of one send
  // only: a kept handle forgets those of the send before.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (reused && !options_.cookies) curl_easy_setopt(h, CURLOPT_COOKIELIST, "ALL");

  for (;;) {
    // Settings of one hop: each is set at every hop, so nothing of the previous hop's stays.
    Hop hop;
    hop.request = &original;
    hop.follow = options_.max_redirects > 0;
    errbuf[0] = 0;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(h, CURLOPT_READDATA, &hop);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
    // Back to a plain GET first, so no method or body of an earlier request on the handle stays.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);

    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    }
    if (send_body && method != "GET" && method != "HEAD") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (original.body_reader) {
        hop.reader = &original.body_reader;
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(original.body_size));
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, original.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(original.body.size()));
      }
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET" && method != "HEAD") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    Slist list;
    bool has_content_type = false;
    for (const auto& hd : headers) {
      if (equals_ascii_ci(hd.name, "content-type")) has_content_type = true;
      list.add(hd.name + ": " + hd.value);
    }
    if (send_body && !has_content_type && method != "GET" && method != "HEAD") list.add("Content-Type:");
    list.add("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.p);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK && kept && !hop.answered && !hop.cancelled && is_connection_fault(rc)) {
      // The server closed or reset a kept connection before answering: nothing of the request
      // took effect that its answer would tell, so it goes once more, on a new connection.
      long connects = 0;
      curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
      if (connects == 0) {
        hop.status = 0;
        hop.has_location = false;
        hop.headers.clear();
        hop.body.clear();
        errbuf[0] = 0;
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        rc = curl_easy_perform(h);
      }
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    if (rc != CURLE_OK) {
      if (hop.cancelled || rc == CURLE_ABORTED_BY_CALLBACK) return base::err("request cancelled");
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      if (rc == CURLE_OPERATION_TIMEDOUT && text.find("too slow") != std::string::npos)
        text = "no data received for " + std::to_string(options_.stall_timeout.count()) + " s";
      return base::err(text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    std::string final_url = effective ? effective : url;

    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (hop.follow && is_followed_redirect(static_cast<int>(status)) && location) {
      if (redirects >= options_.max_redirects)
        return base::err("too many redirects (more than " + std::to_string(options_.max_redirects) + ")");
      ++redirects;
      // The target is resolved here rather than taken from libcurl, which writes a blank in the
      // query as "+" and escapes other bytes in lower-case hexadecimal; browsers write %20 and
      // upper case, and the final URL is reported as they would write it.
      std::string next = location;
      for (const auto& hd : hop.headers) {
        if (!equals_ascii_ci(hd.name, "location")) continue;
        if (auto resolved = platform::url::resolve(url, hd.value)) next = std::move(resolved->text);
        break;
      }
      auto parts = platform::url::parse(next, platform::url::Reading::request);
      if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        return base::err("refused redirect to an unsupported address");
      // Judged at every hop: a chain that went up to https never comes back down to http.
      const auto here = platform::url::parse(url, platform::url::Reading::request);
      if (here && here->scheme == "https" && parts->scheme == "http")
        return base::err("refused redirect from https to http");
      const bool to_get = status == 303 ? method != "HEAD" : ((status == 301 || status == 302) && method == "POST");
      if (to_get) {
        method = "GET";
        send_body = false;
        std::erase_if(headers, [](const Header& hd) { return is_body_header(hd.name); });
      } else if (send_body && original.body_reader) {
        return base::err("cannot repeat a streamed request body after a redirect");
      }
      if (!parts->same_origin(origin))
        std::erase_if(headers, [](const Header& hd) { return equals_ascii_ci(hd.name, "authorization"); });
      url = next;
      continue;
    }

    Response r;
    r.status = static_cast<int>(status);
    r.url = std::move(final_url);
    r.headers = std::move(hop.headers);
    r.body = std::move(hop.body);
    return r;
  }
}

}  // namespace platform::http
