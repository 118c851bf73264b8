#include "src/email/passed_over.h"

#include <string>

#include "base/warning.h"

namespace email {

void warn_passed_over(std::string_view account_id, std::string_view folder_id, std::string_view message_id,
                      std::string_view reason) {
  std::string line = "passed over message ";
  line.append(message_id).append(" of folder ").append(folder_id).append(" in account ").append(account_id);
  line.append(": ").append(reason);
  base::warn(line);
}

}  // namespace email
