#pragma once
// The application commands' handlers, bound by each subsystem at start-up. The dispatcher reads the
// arguments by key and kind (its own table) and hands them to the handler in table order.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/app_handle.h"
#include "framework/json.h"
#include "base/result.h"

namespace app {

/// What a command answers: a JSON result (null for none) or an error text.
using Outcome = base::Result<framework::Json>;

/// One argument value as read by the dispatcher.
using ArgValue = std::variant<std::monostate,                                   // absent optional text
                              std::string,                                      // text
                              bool,                                             // flag
                              std::int64_t,                                     // integer
                              std::vector<std::string>,                         // list of texts
                              std::vector<std::pair<std::string, std::string>>,  // list of pairs
                              framework::Json>;                                 // record

/// The arguments of one call, in the order of the command table.
class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  std::optional<std::string> opt_text(std::size_t i) const {
    if (const auto* s = std::get_if<std::string>(&values_.at(i))) return *s;
    return std::nullopt;
  }
  bool flag(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::int64_t integer(std::size_t i) const { return std::get<std::int64_t>(values_.at(i)); }
  const std::vector<std::string>& texts(std::size_t i) const { return std::get<std::vector<std::string>>(values_.at(i)); }
  const std::vector<std::pair<std::string, std::string>>& pairs(std::size_t i) const {
    return std::get<std::vector<std::pair<std::string, std::string>>>(values_.at(i));
  }
  const framework::Json& record(std::size_t i) const { return std::get<framework::Json>(values_.at(i)); }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

/// A command's body: runs on a worker thread for task commands, on the main thread for the two
/// synchronous ones. It receives the application handle (state via app.state<T>()).
using Handler = std::function<Outcome(const framework::AppHandle& app, const Args& args)>;

/// Handlers by command name; a command without a handler answers "{name} is not available in this build".
class CommandHandlers {
 public:
  void set(std::string name, Handler handler) { handlers_[std::move(name)] = std::move(handler); }
  const Handler* find(std::string_view name) const {
    auto it = handlers_.find(name);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace app
