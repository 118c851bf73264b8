#pragma once
// The portal conversation.

#include <variant>

#include "src/zavuzu/error.h"

namespace zavuzu {

/// One cookie-keeping conversation with the portal.
class ZavuzuClient {
 public:
  /// Builds a client with an empty cookie store; no network traffic.
  static std::variant<ZavuzuClient, ZavuzuError> create();

  bool logged_in = false;
};

}  // namespace zavuzu
