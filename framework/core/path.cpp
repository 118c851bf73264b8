/*
 * Answers the page's path commands by working on the text of paths; nothing here checks that a
 * path exists. The handler first claims the command by name, then reads its arguments and answers
 * through the responder, with a rejection when an argument is bad. Results that are whole paths go
 * through one normalising helper, so they share a form without a trailing slash.
 */
#include "framework/core/path.h"

#include <unistd.h>

#include <filesystem>

#include "framework/arguments.h"

namespace framework::core {
namespace fs = std::filesystem;
namespace {

/// Lexical normal form without a trailing separator ("." for nothing).
std::string normal(const fs::path& p) {
  // "a/./b/../c/" becomes "a/c/", and the loop then drops the slash. The size test keeps the root
  // "/" from being emptied.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// The error_code overload does not throw. If the working directory cannot be read, "/" stands in,
// so "resolve" still starts from an absolute path.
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
    // Each name let through here needs a branch below: "basename" has no test of its own and takes
    // whatever is left.
    if (c != "resolve_directory" && c != "resolve" && c != "normalize" && c != "join" && c != "dirname" &&
        c != "extname" && c != "basename" && c != "is_absolute") {
      return false;
    }
    const Arguments args(call);
    auto answer = [&](const base::Error& e) { return call.responder.reject(e.text), true; };

    if (c == "resolve_directory") {
      auto d = args.required("directory");
      if (!d) return answer(base::err(d.error()));
      if (!(*d)->is_number_integer()) return answer(args.fail("directory", "expected a directory number"));
      // Any whole number is a directory number; those past the last directory are unknown.
      const auto last = static_cast<std::int64_t>(BaseDirectory::Template);
      // An unsigned value past the last directory is replaced by -1 before the signed conversion,
      // because a number such as 2^63 does not fit in int64_t.
      const bool huge = (*d)->is_number_unsigned() && (*d)->get<std::uint64_t>() > static_cast<std::uint64_t>(last);
      const std::int64_t n = huge ? -1 : (*d)->get<std::int64_t>();
      if (n < static_cast<std::int64_t>(BaseDirectory::Audio) || n > last) {
        return answer(args.fail("directory", "unknown directory " + (*d)->dump()));
      }
      auto rel = args.optional_text("path");
      if (!rel) return answer(base::err(rel.error()));
      auto base = call.app.resolve(static_cast<BaseDirectory>(n));
      if (!base) return call.responder.reject(base.error()), true;
      fs::path out = *base;
      if (*rel && !(*rel)->empty()) out /= **rel;
      call.responder.resolve(normal(out));
      return true;
    }
    if (c == "resolve") {
      auto parts = args.text_list("paths");
      if (!parts) return answer(base::err(parts.error()));
      // Works like a series of cd commands: an absolute part discards what came before. From
      // /home/u, the parts "a", "/b", "../c" give "/c".
      fs::path out = current_dir();
      for (const auto& p : *parts) {
        if (p.empty()) continue;
        if (p[0] == '/') out = p; else out /= p;
      }
      call.responder.resolve(normal(out));
      return true;
    }
    if (c == "join") {
      auto parts = args.text_list("paths");
      if (!parts) return answer(base::err(parts.error()));
      // Unlike "resolve", a later absolute part does not restart the path: "a" and "/b" make
      // "a//b", normalised to "a/b". With no parts the answer is ".".
      std::string joined;
      for (const auto& p : *parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
      }
      call.responder.resolve(normal(joined));
      return true;
    }
    auto read = args.text("path");
    if (!read) return answer(base::err(read.error()));
    const std::string path = std::move(*read);
    if (c == "normalize") return call.responder.resolve(path.empty() ? std::string(".") : normal(path)), true;
    if (c == "is_absolute") return call.responder.resolve(!path.empty() && path[0] == '/'), true;
    fs::path p(normal(path));
    if (c == "dirname") {
      // The root needs its own test because std::filesystem gives "/" as its own parent. A bare
      // relative name such as "a" has the parent ".".
      if (p == "/" || !p.has_parent_path()) {
        if (p.is_relative() && p != ".") return call.responder.resolve("."), true;
        return call.responder.reject("path does not have a parent"), true;
      }
      return call.responder.resolve(p.parent_path().string()), true;
    }
    if (c == "extname") {
      const std::string ext = p.filename().extension().string();
      // The extension includes its dot, so "a." yields just "." and is rejected, as is ".bashrc",
      // which has none. "a.tar.gz" answers "gz".
      if (ext.size() <= 1) return call.responder.reject("path does not have an extension"), true;
      return call.responder.resolve(ext.substr(1)), true;
    }
    // basename
    std::string base = p.filename().string();
    if (base.empty() || base == "/" ) return call.responder.reject("path does not have a basename"), true;
    auto given = args.optional_text("ext");
    if (!given) return answer(base::err(given.error()));
    if (*given) {
      const std::string& ext = **given;
      // The suffix must be shorter than the name, so ".txt" stays whole when ".txt" is to be
      // removed, while "a.txt" becomes "a".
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
