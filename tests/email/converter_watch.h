#pragma once
// Which charsets the system converter is opened for by anyone in the process, the MIME library
// included: the executable's own iconv_open stands before the C library's, notes both names and
// hands over. Include this header in one file of an executable only (it defines iconv_open).

#include <dlfcn.h>
#include <iconv.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>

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
