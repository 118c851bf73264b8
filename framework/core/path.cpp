#include "framework/core/path.h"

#include <unistd.h>

#include <filesystem>

namespace framework::core {
namespace fs = std::filesystem;
namespace {

/// Lexical normal form without a trailing separator ("." for nothing).
std::string normal(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? std::string("/") : cwd.string();
}

class PathPlugin final : public Plugin {
 public:
  std::string name() const override { return "path"; }

  bool handle(InvokeCall& call) override {
    const std::string& c = call.command;
    if (c != "resolve_directory" && c != "resolve" && c != "normalize" && c != "join" && c != "dirname" &&
        c != "extname" && c != "basename" && c != "is_absolute") {
      return false;
    }
    const Json& a = call.args;
    auto text = [&](const char* key, std::string& out) {
      if (!a.is_object() || !a.contains(key)) {
        call.responder.reject(std::string("invalid args `") + key + "` for command `" + c + "`: command " + c +
                              " missing required key " + key);
        return false;
      }
      if (!a[key].is_string()) {
        call.responder.reject(std::string("invalid args `") + key + "` for command `" + c +
                              "`: invalid type: expected a string");
        return false;
      }
      out = a[key].get<std::string>();
      return true;
    };
    auto texts = [&](const char* key, std::vector<std::string>& out) {
      if (!a.is_object() || !a.contains(key) || !a[key].is_array()) {
        call.responder.reject(std::string("invalid args `") + key + "` for command `" + c +
                              "`: expected an array of strings");
        return false;
      }
      for (const auto& v : a[key]) {
        if (!v.is_string()) {
          call.responder.reject(std::string("invalid args `") + key + "` for command `" + c +
                                "`: expected an array of strings");
          return false;
        }
        out.push_back(v.get<std::string>());
      }
      return true;
    };

    if (c == "resolve_directory") {
      if (!a.is_object() || !a.contains("directory") || !a["directory"].is_number_integer()) {
        call.responder.reject("invalid args `directory` for command `resolve_directory`: expected a directory number");
        return true;
      }
      const int n = a["directory"].get<int>();
      if (n < static_cast<int>(BaseDirectory::Audio) || n > static_cast<int>(BaseDirectory::Template)) {
        call.responder.reject("invalid args `directory` for command `resolve_directory`: unknown directory " +
                              std::to_string(n));
        return true;
      }
      auto base = call.app.resolve(static_cast<BaseDirectory>(n));
      if (!base) return call.responder.reject(base.error()), true;
      fs::path out = *base;
      if (a.contains("path") && a["path"].is_string()) {
        const std::string rel = a["path"].get<std::string>();
        if (!rel.empty()) out /= rel;
      }
      call.responder.resolve(normal(out));
      return true;
    }
    if (c == "resolve") {
      std::vector<std::string> parts;
      if (!texts("paths", parts)) return true;
      fs::path out = current_dir();
      for (const auto& p : parts) {
        if (p.empty()) continue;
        if (p[0] == '/') out = p; else out /= p;
      }
      call.responder.resolve(normal(out));
      return true;
    }
    if (c == "join") {
      std::vector<std::string> parts;
      if (!texts("paths", parts)) return true;
      std::string joined;
      for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
      }
      call.responder.resolve(normal(joined));
      return true;
    }
    std::string path;
    if (!text("path", path)) return true;
    if (c == "normalize") return call.responder.resolve(path.empty() ? std::string(".") : normal(path)), true;
    if (c == "is_absolute") return call.responder.resolve(!path.empty() && path[0] == '/'), true;
    fs::path p(normal(path));
    if (c == "dirname") {
      if (p == "/" || !p.has_parent_path()) {
        if (p.is_relative() && p != ".") return call.responder.resolve("."), true;
        return call.responder.reject("path does not have a parent"), true;
      }
      return call.responder.resolve(p.parent_path().string()), true;
    }
    if (c == "extname") {
      const std::string ext = p.filename().extension().string();
      if (ext.size() <= 1) return call.responder.reject("path does not have an extension"), true;
      return call.responder.resolve(ext.substr(1)), true;
    }
    // basename
    std::string base = p.filename().string();
    if (base.empty() || base == "/" ) return call.responder.reject("path does not have a basename"), true;
    if (a.contains("ext") && a["ext"].is_string()) {
      const std::string ext = a["ext"].get<std::string>();
      if (!ext.empty() && base.size() > ext.size() && base.compare(base.size() - ext.size(), ext.size(), ext) == 0) {
        base.resize(base.size() - ext.size());
      }
    }
    call.responder.resolve(base);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace framework::core
