#pragma once
// The items a provider's folder synchronisation hands to the storing step.

#include <string>

#include "src/email/parse.h"

namespace email::graph {

/// One item of a Microsoft 365 run: a fetched message, or a removal (only the id is read then).
struct FetchedMail {
  std::string provider_message_id;
  std::string folder;
  parse::ParsedMessage parsed;
  std::string raw;
  bool removed = false;
};

}  // namespace email::graph

namespace email::imap {

/// One message of an IMAP run.
struct FetchedMail {
  std::string provider_message_id;
  std::string folder;
  parse::ParsedMessage parsed;
  std::string raw;
};

}  // namespace email::imap
