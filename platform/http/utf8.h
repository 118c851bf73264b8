#pragma once
// Lossy UTF-8 decoding of response bodies (the text layer's decoder).

#include "platform/text/utf8.h"

namespace platform::http {

using platform::text::utf8_lossy;

}  // namespace platform::http
