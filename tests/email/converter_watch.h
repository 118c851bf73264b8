#pragma once
// Which charsets the system converter is opened for by anyone in the process, the MIME library
// included: the executable's own iconv_open stands before the C library's, notes both names and
// hands over. Include this header in one file of an executable only (it defines iconv_open).

#include <dlfcn.h>
#include <gmime/gmime.h>
#include <iconv.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "src/email/charset_list.h"

namespace test_support {

/// The names the converter was opened for (to and from), since they were last taken.
struct ConverterNames {
  std::mutex mutex;
  std::set<std::string> names;
};

inline ConverterNames& converter_names() {
  static ConverterNames watched;
  return watched;
}

/// The names noted since the last call, and a fresh start.
inline std::set<std::string> take_converter_names() {
  ConverterNames& watched = converter_names();
  std::lock_guard lock(watched.mutex);
  return std::exchange(watched.names, {});
}

/// True when the name is one the converter may be opened for: UTF-8, a listed charset's
/// converter, or a listed spelling as the MIME library names it (case aside).
inline bool is_listed_converter_name(const std::string& name) {
  static const std::set<std::string> allowed = [] {
    g_mime_init();
    std::set<std::string> names = {"utf-8"};
    for (const auto& listed : email::parse::listed_charsets()) {
      names.insert(base::ascii_lowercase(listed.converter));
      names.insert(base::ascii_lowercase(g_mime_charset_iconv_name(std::string(listed.label).c_str())));
    }
    return names;
  }();
  return allowed.contains(base::ascii_lowercase(name));
}

}  // namespace test_support

extern "C" iconv_t iconv_open(const char* to, const char* from) {
  using Open = iconv_t (*)(const char*, const char*);
  static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "iconv_open"));
  {
    test_support::ConverterNames& watched = test_support::converter_names();
    std::lock_guard lock(watched.mutex);
    watched.names.insert(to ? to : "(null)");
    watched.names.insert(from ? from : "(null)");
  }
  return real(to, from);
}
