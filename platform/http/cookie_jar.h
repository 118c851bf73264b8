#pragma once
// An in-memory cookie store that several HTTP requests share (a whole conversation and every
// redirect inside it). Cookies are kept by libcurl's cookie engine; nothing is written to disk.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

typedef void CURLSH;

namespace platform::http {

/// One stored cookie, as the cookie engine keeps it.
struct Cookie {
  std::string domain;           ///< host or domain, without a leading dot
  bool include_subdomains = false;  ///< false: host-only cookie
  std::string path;
  bool secure = false;
  std::int64_t expires = 0;     ///< UNIX seconds; 0 for a session cookie
  std::string name;
  std::string value;
};

/// A thread-safe cookie store shared by the requests of one conversation.
class CookieJar {
 public:
  CookieJar();
  ~CookieJar();
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  /// Every cookie held, expired ones left out.
  std::vector<Cookie> all() const;
  /// The cookies a request to `url` would carry (domain, path, secure and expiry rules of RFC 6265).
  std::vector<Cookie> for_url(std::string_view url) const;
  /// Forgets every cookie.
  void clear();

  /// The libcurl share handle that requests attach to (used by the client only).
  CURLSH* share() const { return share_; }

 private:
  static constexpr int kLockKinds = 8;  ///< more than libcurl's kinds of shared data
  static void lock_cb(void* handle, int data, int access, void* user);
  static void unlock_cb(void* handle, int data, void* user);

  CURLSH* share_ = nullptr;
  /// One lock per kind of shared data (libcurl locks the share's own bookkeeping as well as the
  /// cookies), each held for one step at a time.
  std::mutex locks_[kLockKinds];
};

}  // namespace platform::http
