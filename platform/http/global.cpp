/*
 * Runs libcurl's global setup once, even when several threads arrive together.
 */
#include "platform/http/global.h"

#include <curl/curl.h>

#include <mutex>

namespace platform::http {

void ensure_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace platform::http
