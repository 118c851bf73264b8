#include "framework/plugins/os.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace framework::plugins {
namespace {

/// The machine's processor architecture as the kernel names it ("x86_64", "aarch64").
std::string arch() {
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

/// The operating system's version: VERSION_ID of os-release, else the kernel release.
std::string version() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VERSION_ID=", 0) != 0) continue;
      std::string v = line.substr(11);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  struct utsname u;
  if (uname(&u) != 0) return "unknown";
  return u.release;
}

/// The user's locale as a BCP 47 tag ("pt-PT"), from LC_ALL, LC_MESSAGES or LANG; null when unset
/// or the C locale.
Json locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s = v;
    s = s.substr(0, s.find_first_of(".@"));
    if (s == "C" || s == "POSIX" || s.empty()) return nullptr;
    for (char& c : s)
      if (c == '_') c = '-';
    return s;
  }
  return nullptr;
}

class OsPlugin final : public Plugin {
 public:
  std::string name() const override { return "os"; }

  bool handle(InvokeCall& call) override {
    const std::string& c = call.command;
    if (c == "platform" || c == "os_type") call.responder.resolve("linux");
    else if (c == "family") call.responder.resolve("unix");
    else if (c == "exe_extension") call.responder.resolve("");
    else if (c == "arch") call.responder.resolve(arch());
    else if (c == "locale") call.responder.resolve(locale());
    else if (c == "version") call.responder.resolve(version());
    else return false;
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_os_plugin() { return std::make_unique<OsPlugin>(); }

}  // namespace framework::plugins
