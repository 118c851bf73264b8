#include "src/zavuzu/client.h"

namespace zavuzu {

std::variant<ZavuzuClient, ZavuzuError> ZavuzuClient::create() { return ZavuzuClient{}; }

}  // namespace zavuzu
