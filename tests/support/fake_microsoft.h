#pragma once
// A stand-in for the Microsoft identity platform and Graph on a loopback TLS port: the authorize
// and token endpoints (PKCE checked), the profile, folder pages with child folders and paging, a
// per-folder change feed with next and delta links, newest-first listings, raw MIME content; plus
// scripted faults and a log of every request it received.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

namespace test_support {

/// One request as the fake server saw it.
struct MsRequest {
  std::string method;
  std::string target;         ///< path and raw query
  std::string authorization;  ///< the Authorization header, "" when none
  std::string prefer;
  std::string body;
  std::string max_page_size;  ///< the odata.maxpagesize preference of any Prefer header, "" when none
};

/// One scripted answer, given once to the next request whose target begins with `prefix`.
struct MsFault {
  std::string prefix;
  int status = 500;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// How the authorize endpoint sends the browser back.
enum class AuthorizeMode { Grant, WrongState, Denied, NoCode };

class FakeMicrosoft {
 public:
  /// Serves on 127.0.0.1 with the test CA's server certificate.
  FakeMicrosoft();
  ~FakeMicrosoft();

  std::string login_base() const;  ///< https://127.0.0.1:{port}
  std::string graph_base() const;  ///< https://127.0.0.1:{port}/v1.0
  int port() const;

  // ---- the mailbox ----
  /// Adds a folder under `parent` ("" at the top).
  void add_folder(const std::string& id, const std::string& name, const std::string& parent = "",
                  const std::string& well_known = "");
  /// Adds a message to a folder's content and change feed.
  void add_message(const std::string& folder, const std::string& id, const std::string& received,
                   const std::string& raw);
  /// Removes a message: its removal enters the change feed.
  void remove_message(const std::string& folder, const std::string& id);
  /// Moves a message, keeping its id: its removal enters the old folder's feed, its addition the new one's.
  void move_message(const std::string& from, const std::string& to, const std::string& id);
  /// Gives a folder another display name; its id stays.
  void rename_folder(const std::string& id, const std::string& name);
  /// The ids of the messages a folder holds now.
  std::vector<std::string> folder_messages(const std::string& folder) const;

  // ---- knobs (set before the requests they concern) ----
  void set_folder_page_size(std::size_t n);
  void set_delta_page_size(std::size_t n);
  /// Delta pages no larger than a request's odata.maxpagesize preference (off: the preference is ignored).
  void honour_max_page_size(bool honour);
  /// Serves every delta page, and messages of one received second in a listing, in an order drawn
  /// from `seed` (0: in order, the default).
  void shuffle_pages(unsigned seed);
  void set_profile(const std::string& json);
  void set_authorize_mode(AuthorizeMode mode);
  /// The next token answer's body and status instead of the normal one.
  void script_token_answer(int status, const std::string& body);
  /// Refresh requests are refused with invalid_grant from now on.
  void refuse_refresh(bool refuse);
  /// The lifetime that token answers give.
  void set_expires_in(std::int64_t seconds);
  /// Queues a fault.
  void fail_next(MsFault fault);
  /// A distant server: each new connection waits `per_connection`, each answer `per_answer`.
  void set_latency(std::chrono::milliseconds per_connection, std::chrono::milliseconds per_answer);

  // ---- what happened ----
  std::vector<MsRequest> requests() const;
  /// TCP connections accepted so far, and those still open.
  int connections() const;
  int open_connections() const;
  /// Requests whose target begins with `prefix`.
  std::size_t count(const std::string& prefix) const;
  void clear_log();
  /// The tokens currently valid.
  std::string access_token() const;
  std::string refresh_token() const;
  /// Issues a fresh token pair (as a sign-in would) and answers it as {access, refresh}.
  std::pair<std::string, std::string> issue_tokens();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// What the fake browser does with the authorize address.
enum class BrowserMode { Follow, WrongPathFirst, SilentConnection, NeverReturn };

/// Follows an authorize address as a browser would (the sign-in page redirects to the loopback
/// callback), trusting `ca_file`.
void fake_browser_follow(const std::string& url, const std::string& ca_file, BrowserMode mode = BrowserMode::Follow);
/// fake_browser_follow on a thread of its own; returns at once.
void fake_browser_visit(const std::string& url, const std::string& ca_file, BrowserMode mode = BrowserMode::Follow);

}  // namespace test_support
