#include "tests/support/fake_microsoft.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <set>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "platform/http/client.h"

namespace test_support {
namespace {

using nlohmann::ordered_json;

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte, and returns the length
// without it. A 32-byte digest gets 4 * 11 + 1 = 45 bytes, encodes to 44 characters and ends as 43
// once the single '=' is dropped.
std::string base64url(const unsigned char* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n))));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The PKCE S256 transform: the token endpoint applies it to the verifier and compares the result
// with the challenge stored at authorize.
std::string s256(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return base64url(d, sizeof d);
}

// A string shorter than the prefix does not match, and an empty prefix matches any string, so a
// fault with an empty prefix hits whatever request comes next.
bool starts_with(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

}  // namespace

struct FakeMicrosoft::Impl {
  struct Folder {
    // An empty well_known is sent as JSON null.
    std::string id, name, parent, well_known;
  };
  // One entry of a folder's change feed. Feeds only grow: a link token holds an index into the
  // vector, so entries are marked rather than erased, which would shift the positions clients
  // already hold.
  struct Event {
    std::string id, received;
    bool removed = false;
    bool superseded = false;  ///< an addition whose message was removed since: no longer reported
  };
  // The received times are compared as text, so they order correctly only while all of them use
  // the same format and time zone.
  struct Message {
    std::string folder, received, raw;
  };

  LoopbackServer<httplib::SSLServer> server;
  std::atomic<int> answer_delay_ms{0};  ///< every answer waits this long
  mutable std::mutex m;
  std::vector<Folder> folders;
  std::map<std::string, std::vector<Event>> feeds;
  std::map<std::string, Message> messages;
  std::size_t folder_page = 100, delta_page = 50;
  bool honour_max_page = false;
  std::mt19937 shuffler;
  bool shuffle = false;
  std::string profile = R"({"@odata.context":"https://graph.microsoft.com/v1.0/$metadata#users(mail,userPrincipalName)/$entity","mail":"ana.silva@firma.pt","userPrincipalName":"ana.silva@firma.onmicrosoft.com"})";
  AuthorizeMode mode = AuthorizeMode::Grant;
  std::optional<std::pair<int, std::string>> token_script;
  bool refuse_refresh = false;
  std::int64_t expires_in = 3599;
  // Searched in queue order; a fault whose prefix does not fit the request stays queued for a
  // later one.
  std::deque<MsFault> faults;
  std::vector<MsRequest> log;
  std::size_t started = 0;          ///< requests routed so far; the log catches up once each is answered
  std::condition_variable logged;
  struct Grant {
    std::string challenge, redirect_uri;
  };
  std::map<std::string, Grant> codes;  ///< authorization codes given out and not yet redeemed
  std::string access, refresh;              ///< the last pair given out
  std::set<std::string> valid_access, valid_refresh;  ///< every token given out (none expires here)
  // Shared by codes and token pairs, so a first sign-in gives code-1 and then access-2 with
  // refresh-2.
  int serial = 0;

  Impl(const std::string& cert, const std::string& key) : server(cert.c_str(), key.c_str()) {}

  // Next and delta links are built on this address so that a client following them comes back to
  // this server.
  std::string graph_base() const { return server.base("https") + "/v1.0"; }

  // Makes a new pair the current one; the caller holds m. Earlier tokens stay in the valid sets,
  // so a client still using an older pair is not refused.
  std::pair<std::string, std::string> issue_locked() {
    ++serial;
    access = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.access-" + std::to_string(serial) + ".sig";
    refresh = "0.AXkA-refresh-" + std::to_string(serial) + "_x";
    valid_access.insert(access);
    valid_refresh.insert(refresh);
    return {access, refresh};
  }

  // Reports the current pair, so issue_locked has to run first under the same lock. The lifetime
  // is only announced: no token stops working when it has passed.
  ordered_json token_json() {
    ordered_json j;
    j["token_type"] = "Bearer";
    j["scope"] = "https://graph.microsoft.com/Mail.Read";
    j["expires_in"] = expires_in;
    j["ext_expires_in"] = expires_in;
    j["access_token"] = access;
    j["refresh_token"] = refresh;
    return j;
  }

  static void json_answer(httplib::Response& res, const ordered_json& j, int status = 200) {
    res.status = status;
    res.set_content(j.dump(), "application/json; odata.metadata=minimal; odata.streaming=true; IEEE754Compatible=false; charset=utf-8");
  }

  // On failure this has already written the 401 answer, so the caller only has to return. The 7 is
  // the length of "Bearer ", and a token from any earlier pair passes too.
  bool authorized(const httplib::Request& req, httplib::Response& res) {
    const std::string bearer = req.get_header_value("Authorization");
    if (bearer.rfind("Bearer ", 0) == 0 && valid_access.count(bearer.substr(7))) return true;
    json_answer(res,
                {{"error",
                  {{"code", "InvalidAuthenticationToken"}, {"message", "Access token has expired or is not yet valid."}}}},
                401);
    return false;
  }

  // Pages through the folders directly under parent in the order they were added. The page size
  // comes from folder_page; the request's $top is not consulted. With 5 folders and a page size of
  // 2 the pages start at $skip 0, 2 and 4, and the last has no next link because 4 + 2 is not
  // below 5.
  void folder_page_answer(const httplib::Request& req, httplib::Response& res, const std::string& parent,
                          const std::string& path) {
    // The pointers into folders stay valid because the caller's lock keeps add_folder from growing
    // the vector meanwhile.
    std::vector<const Folder*> level;
    for (const Folder& f : folders)
      if (f.parent == parent) level.push_back(&f);
    std::size_t skip = req.has_param("$skip") ? std::stoul(req.get_param_value("$skip")) : 0;
    ordered_json value = ordered_json::array();
    for (std::size_t i = skip; i < level.size() && i < skip + folder_page; ++i) {
      const Folder& f = *level[i];
      // Counted over the whole table, not this level, since the children sit under a different
      // parent.
      std::size_t children = std::count_if(folders.begin(), folders.end(), [&](const Folder& c) { return c.parent == f.id; });
      ordered_json item;
      item["id"] = f.id;
      item["displayName"] = f.name;
      item["parentFolderId"] = parent.empty() ? "AQMkADAwATM0MDAAMS1iNTcwLWI2NTEtMDACLTAwCgAuAAAD" : parent;
      item["childFolderCount"] = children;
      item["unreadItemCount"] = 0;
      item["totalItemCount"] = 0;
      item["isHidden"] = false;
      if (f.well_known.empty()) item["wellKnownName"] = nullptr;
      else item["wellKnownName"] = f.well_known;
      value.push_back(item);
    }
    ordered_json page;
    page["@odata.context"] = "https://graph.microsoft.com/v1.0/$metadata#users('ana')/mailFolders";
    page["value"] = value;
    if (skip + folder_page < level.size())
      page["@odata.nextLink"] = graph_base() + path + "?$top=100&$select=id,displayName,wellKnownName&$skip=" +
                                std::to_string(skip + folder_page);
    json_answer(res, page);
  }

  void delta_answer(const httplib::Request& req, httplib::Response& res, const std::string& folder) {
    std::string token;
    if (req.has_param("$skiptoken")) token = req.get_param_value("$skiptoken");
    else if (req.has_param("$deltatoken")) token = req.get_param_value("$deltatoken");
    std::size_t pos = 0;
    std::string since;
    if (!token.empty()) {
      auto tilde = token.find('~');
      pos = std::stoul(token.substr(0, tilde));
      if (tilde != std::string::npos) since = token.substr(tilde + 1);
    } else if (req.has_param("$filter")) {
      const std::string f = req.get_param_value("$filter");
      const std::string ge = "receivedDateTime ge ";
      if (!starts_with(f, ge)) {
        json_answer(res, {{"error", {{"code", "BadRequest"}, {"message", "Invalid filter clause"}}}}, 400);
        return;
      }
      since = f.substr(ge.size());
    }
    const auto& feed = feeds[folder];
    ordered_json value = ordered_json::array();
    std::size_t page_size = delta_page;
    if (honour_max_page) {
      const std::size_t asked = max_page_size_of(req);
      if (asked > 0) page_size = std::min(page_size, asked);
    }
    std::size_t i = pos;
    for (; i < feed.size() && value.size() < page_size; ++i) {
      const Event& e = feed[i];
      if (e.superseded) continue;
      ordered_json item;
      item["@odata.type"] = "#microsoft.graph.message";
      if (e.removed) {
        item["id"] = e.id;
        item["@removed"] = {{"reason", "deleted"}};
      } else {
        if (!since.empty() && e.received < since) continue;
        item["@odata.etag"] = "W/\"CQAAABYAAAC4ofQHEIqCSbQPot83AFcbAAAl" + std::to_string(i) + "\"";
        item["receivedDateTime"] = e.received;
        item["id"] = e.id;
      }
      value.push_back(item);
    }
    ordered_json page;
    page["@odata.context"] = "https://graph.microsoft.com/v1.0/$metadata#Collection(message)";
    const std::string link = graph_base() + "/me/mailFolders/" + folder + "/messages/delta?";
    if (i < feed.size()) page["@odata.nextLink"] = link + "$skiptoken=" + std::to_string(i) + "~" + since;
    else page["@odata.deltaLink"] = link + "$deltatoken=" + std::to_string(feed.size()) + "~" + since;
    if (shuffle) std::shuffle(value.begin(), value.end(), shuffler);
    page["value"] = value;
    json_answer(res, page);
  }

  void listing_answer(const httplib::Request& req, httplib::Response& res, const std::string& folder) {
    const std::string f = req.get_param_value("$filter");
    const std::string lt = "receivedDateTime lt ", le = "receivedDateTime le ", ge = " and receivedDateTime ge ";
    const bool inclusive = starts_with(f, le);
    if ((!starts_with(f, lt) && !inclusive) || req.get_param_value("$orderby") != "receivedDateTime desc") {
      json_answer(res, {{"error", {{"code", "BadRequest"}, {"message", "Invalid request"}}}}, 400);
      return;
    }
    std::string rest = f.substr(lt.size()), before = rest, since;
    if (auto at = rest.find(ge); at != std::string::npos) {
      before = rest.substr(0, at);
      since = rest.substr(at + ge.size());
    }
    const std::size_t top = std::stoul(req.get_param_value("$top"));
    std::vector<std::pair<std::string, std::string>> found;  // received, id
    for (const auto& [id, msg] : messages)
      if (msg.folder == folder && (msg.received < before || (inclusive && msg.received == before)) &&
          (since.empty() || msg.received >= since))
        found.emplace_back(msg.received, id);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (shuffle) {
      // Graph promises no order among messages of one received second.
      for (std::size_t b = 0; b < found.size();) {
        std::size_t e = b;
        while (e < found.size() && found[e].first == found[b].first) ++e;
        std::shuffle(found.begin() + static_cast<std::ptrdiff_t>(b), found.begin() + static_cast<std::ptrdiff_t>(e), shuffler);
        b = e;
      }
    }
    ordered_json value = ordered_json::array();
    for (std::size_t i = 0; i < found.size() && i < top; ++i)
      value.push_back({{"@odata.etag", "W/\"CQAAAA==\""}, {"id", found[i].second}, {"receivedDateTime", found[i].first}});
    ordered_json page;
    page["@odata.context"] = "https://graph.microsoft.com/v1.0/$metadata#users('ana')/mailFolders('x')/messages(id,receivedDateTime)";
    page["value"] = value;
    if (found.size() > top)
      page["@odata.nextLink"] = graph_base() + "/me/mailFolders/" + folder + "/messages?$skip=" + std::to_string(top);
    json_answer(res, page);
  }

  /// The odata.maxpagesize preference of the request's Prefer headers, 0 when none.
  static std::size_t max_page_size_of(const httplib::Request& req) {
    const std::string text = max_page_size_text(req);
    return text.empty() ? 0 : std::stoul(text);
  }
  static std::string max_page_size_text(const httplib::Request& req) {
    const std::string key = "odata.maxpagesize=";
    for (std::size_t n = 0; n < req.get_header_value_count("Prefer"); ++n) {
      const std::string v = req.get_header_value("Prefer", n);
      auto at = v.find(key);
      if (at == std::string::npos) continue;
      std::string digits;
      for (std::size_t k = at + key.size(); k < v.size() && v[k] >= '0' && v[k] <= '9'; ++k) digits += v[k];
      return digits;
    }
    return "";
  }

  void install() {
    auto& s = server.server();
    s.set_tcp_nodelay(true);
    // Clients keep their connections for a whole conversation.
    s.set_keep_alive_max_count(100000);
    s.set_keep_alive_timeout(120);
    // The log is written once the body has been read.
    s.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard<std::mutex> lock(m);
      log.push_back({req.method, req.target, req.get_header_value("Authorization"), req.get_header_value("Prefer"), req.body,
                     max_page_size_text(req)});
      logged.notify_all();
    });
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (const int ms = answer_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::lock_guard<std::mutex> lock(m);
      ++started;
      for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (!starts_with(req.target, it->prefix)) continue;
        res.status = it->status;
        for (const auto& [k, v] : it->headers) res.set_header(k, v);
        res.set_content(it->body, "application/json");
        faults.erase(it);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/common/oauth2/v2.0/authorize", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      const std::string redirect_uri = req.get_param_value("redirect_uri");
      const std::string state = req.get_param_value("state");
      const std::string code = "M.C507_BAY.2.U.code-" + std::to_string(++serial) + "+/=";
      codes[code] = {req.get_param_value("code_challenge"), redirect_uri};
      std::string q;
      auto enc = [](const std::string& v) { return httplib::detail::encode_query_param(v); };
      switch (mode) {
        case AuthorizeMode::Grant: q = "code=" + enc(code) + "&state=" + enc(state) + "&session_state=4b1e-aa"; break;
        case AuthorizeMode::WrongState: q = "code=" + enc(code) + "&state=" + enc(state + "x"); break;
        case AuthorizeMode::Denied:
          q = "error=access_denied&error_description=" + enc("AADSTS65004: User declined to consent to access the app.") +
              "&state=" + enc(state);
          break;
        case AuthorizeMode::NoCode: q = "state=" + enc(state); break;
      }
      res.status = 302;
      res.set_header("Location", redirect_uri + "?" + q);
    });
    s.Post("/common/oauth2/v2.0/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      httplib::Params form;
      httplib::detail::parse_query_text(req.body, form);
      auto value = [&](const char* k) {
        auto it = form.find(k);
        return it == form.end() ? std::string() : it->second;
      };
      auto refuse = [&](const char* error) {
        json_answer(res, {{"error", error}, {"error_description", "AADSTS70008: The provided grant has expired."}}, 400);
      };
      if (token_script) {
        res.status = token_script->first;
        res.set_content(token_script->second, "application/json");
        token_script.reset();
        return;
      }
      const std::string grant = value("grant_type");
      if (grant == "authorization_code") {
        auto grant_it = codes.find(value("code"));
        if (grant_it == codes.end() || value("redirect_uri") != grant_it->second.redirect_uri ||
            s256(value("code_verifier")) != grant_it->second.challenge)
          return refuse("invalid_grant");
        codes.erase(grant_it);
        issue_locked();
        json_answer(res, token_json());
      } else if (grant == "refresh_token") {
        if (refuse_refresh || !valid_refresh.count(value("refresh_token")) || value("scope").empty()) return refuse("invalid_grant");
        issue_locked();
        json_answer(res, token_json());
      } else {
        refuse("unsupported_grant_type");
      }
    });
    s.Get("/v1.0/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      if (!authorized(req, res)) return;
      res.set_content(profile, "application/json");
    });
    s.Get("/v1.0/me/mailFolders", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      if (authorized(req, res)) folder_page_answer(req, res, "", "/me/mailFolders");
    });
    s.Get(R"(/v1\.0/me/mailFolders/([^/]+)/childFolders)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      const std::string id = req.matches[1];
      if (authorized(req, res)) folder_page_answer(req, res, id, "/me/mailFolders/" + id + "/childFolders");
    });
    s.Get(R"(/v1\.0/me/mailFolders/([^/]+)/messages/delta)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      if (authorized(req, res)) delta_answer(req, res, req.matches[1]);
    });
    s.Get(R"(/v1\.0/me/mailFolders/([^/]+)/messages)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      if (authorized(req, res)) listing_answer(req, res, req.matches[1]);
    });
    s.Get(R"(/v1\.0/me/messages/([^/]+)/\$value)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m);
      if (!authorized(req, res)) return;
      auto it = messages.find(req.matches[1]);
      if (it == messages.end()) {
        json_answer(res, {{"error", {{"code", "ErrorItemNotFound"}, {"message", "The specified object was not found in the store."}}}}, 404);
        return;
      }
      res.set_content(it->second.raw, "text/plain");
    });
  }
};

// The routes are in place before the server starts, so the first request already finds them.
FakeMicrosoft::FakeMicrosoft() : impl_(std::make_unique<Impl>(test_server_cert(), test_server_key())) {
  impl_->install();
  impl_->server.start();
}
// The server is Impl's first member and so is destroyed last, after the mutex and tables its
// handlers use; it is therefore stopped while they still exist.
FakeMicrosoft::~FakeMicrosoft() { impl_->server.stop(); }

std::string FakeMicrosoft::login_base() const { return impl_->server.base("https"); }
std::string FakeMicrosoft::graph_base() const { return impl_->graph_base(); }
int FakeMicrosoft::port() const { return impl_->server.port(); }
int FakeMicrosoft::connections() const { return impl_->server.accepted(); }
int FakeMicrosoft::open_connections() const { return impl_->server.open(); }
void FakeMicrosoft::set_latency(std::chrono::milliseconds per_connection, std::chrono::milliseconds per_answer) {
  impl_->server.set_connection_delay(per_connection);
  impl_->answer_delay_ms = static_cast<int>(per_answer.count());
}

void FakeMicrosoft::add_folder(const std::string& id, const std::string& name, const std::string& parent,
                               const std::string& well_known) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->folders.push_back({id, name, parent, well_known});
}
void FakeMicrosoft::add_message(const std::string& folder, const std::string& id, const std::string& received,
                                const std::string& raw) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->messages[id] = {folder, received, raw};
  impl_->feeds[folder].push_back({id, received, false});
}
void FakeMicrosoft::remove_message(const std::string& folder, const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->messages.erase(id);
  for (auto& e : impl_->feeds[folder])
    if (e.id == id && !e.removed) e.superseded = true;
  impl_->feeds[folder].push_back({id, "", true});
}
void FakeMicrosoft::move_message(const std::string& from, const std::string& to, const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->m);
  auto it = impl_->messages.find(id);
  if (it == impl_->messages.end()) return;
  it->second.folder = to;
  for (auto& e : impl_->feeds[from])
    if (e.id == id && !e.removed) e.superseded = true;
  impl_->feeds[from].push_back({id, "", true});
  impl_->feeds[to].push_back({id, it->second.received, false});
}
void FakeMicrosoft::rename_folder(const std::string& id, const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->m);
  for (auto& f : impl_->folders)
    if (f.id == id) f.name = name;
}
std::vector<std::string> FakeMicrosoft::folder_messages(const std::string& folder) const {
  std::lock_guard<std::mutex> lock(impl_->m);
  std::vector<std::string> ids;
  for (const auto& [id, msg] : impl_->messages)
    if (msg.folder == folder) ids.push_back(id);
  return ids;
}
void FakeMicrosoft::honour_max_page_size(bool honour) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->honour_max_page = honour;
}
void FakeMicrosoft::shuffle_pages(unsigned seed) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->shuffle = seed != 0;
  impl_->shuffler.seed(seed);
}
void FakeMicrosoft::set_folder_page_size(std::size_t n) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->folder_page = n;
}
void FakeMicrosoft::set_delta_page_size(std::size_t n) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->delta_page = n;
}
void FakeMicrosoft::set_profile(const std::string& json) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->profile = json;
}
void FakeMicrosoft::set_authorize_mode(AuthorizeMode mode) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->mode = mode;
}
void FakeMicrosoft::script_token_answer(int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->token_script = std::make_pair(status, body);
}
void FakeMicrosoft::refuse_refresh(bool refuse) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->refuse_refresh = refuse;
}
void FakeMicrosoft::set_expires_in(std::int64_t seconds) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->expires_in = seconds;
}
void FakeMicrosoft::fail_next(MsFault fault) {
  std::lock_guard<std::mutex> lock(impl_->m);
  impl_->faults.push_back(std::move(fault));
}
std::vector<MsRequest> FakeMicrosoft::requests() const {
  std::unique_lock<std::mutex> lock(impl_->m);
  // A request is logged just after its answer went out: wait for the ones already answered.
  impl_->logged.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->log.size() >= impl_->started; });
  return impl_->log;
}
std::size_t FakeMicrosoft::count(const std::string& prefix) const {
  std::unique_lock<std::mutex> lock(impl_->m);
  impl_->logged.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->log.size() >= impl_->started; });
  return std::count_if(impl_->log.begin(), impl_->log.end(), [&](const MsRequest& r) { return starts_with(r.target, prefix); });
}
void FakeMicrosoft::clear_log() {
  std::unique_lock<std::mutex> lock(impl_->m);
  impl_->logged.wait_for(lock, std::chrono::seconds(2), [&] { return impl_->log.size() >= impl_->started; });
  impl_->log.clear();
  impl_->started = 0;
}
std::string FakeMicrosoft::access_token() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->access;
}
std::string FakeMicrosoft::refresh_token() const {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->refresh;
}
std::pair<std::string, std::string> FakeMicrosoft::issue_tokens() {
  std::lock_guard<std::mutex> lock(impl_->m);
  return impl_->issue_locked();
}

// The thread is detached and can outlive the call, so it captures copies of its arguments. Nothing
// reports back when it ends.
void fake_browser_visit(const std::string& url, const std::string& ca_file, BrowserMode mode) {
  std::thread([url, ca_file, mode] { fake_browser_follow(url, ca_file, mode); }).detach();
}

// Requests the sign-in page, takes the callback address from its Location header and then requests
// that, with the extra step of the chosen mode in between. A failed page or a missing header ends
// it silently, and the caller notices only that no callback arrives.
void fake_browser_follow(const std::string& url, const std::string& ca_file, BrowserMode mode) {
  // Not even the authorize address is requested in this mode, so the server logs nothing for it.
  if (mode == BrowserMode::NeverReturn) return;
  {
    platform::http::ClientOptions o;
    // The redirect must come back as an answer instead of being followed, because the modes act
    // between the two requests.
    o.max_redirects = 0;
    o.extra_ca_file = ca_file;
    platform::http::Client client(o);
    auto get = [&client](const std::string& address) {
      platform::http::Request r;
      r.url = address;
      return client.send(r);
    };
    auto page = get(url);
    if (!page.ok()) return;
    auto location = page->header("Location");
    if (!location) return;
    const std::string callback = *location;
    if (mode == BrowserMode::WrongPathFirst) {
      const std::string origin = callback.substr(0, callback.find("/callback"));
      (void)get(origin + "/favicon.ico");
    }
    int silent = -1;
    if (mode == BrowserMode::SilentConnection) {
      // A connection that never sends a byte comes first; the real return follows it.
      const std::string after = callback.substr(std::string("http://127.0.0.1:").size());
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(after)));
      silent = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    (void)get(callback);
    // Closed only after the callback request is over, so the idle connection is held open
    // throughout it; -1 means that none was opened.
    if (silent >= 0) ::close(silent);
  }
}

}  // namespace test_support
