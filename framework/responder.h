#pragma once
// The one-shot answer channel of a bridge call. Any thread may answer; the first answer wins. The
// sink runs on the answering thread (the bridge's sink carries the reply over to the main loop).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/json.h"

namespace framework {

/// One answer to a call: a JSON value, raw bytes (a Uint8Array in the page) or an error text.
struct Reply {
  enum class Kind { Value, Bytes, Error };
  Kind kind = Kind::Value;
  Json value;
  std::vector<std::uint8_t> bytes;
  std::string error;
};

/// Copyable handle on one call's answer slot.
class Responder {
 public:
  /// `sink` receives the single reply, on the thread that answers.
  explicit Responder(std::function<void(Reply)> sink);
  Responder() = default;

  void resolve(Json value) const;
  void resolve_bytes(std::vector<std::uint8_t> bytes) const;
  void reject(std::string error) const;
  /// Whether an answer has been given already.
  bool answered() const;

  struct Slot;

 private:
  void deliver(Reply reply) const;
  std::shared_ptr<Slot> slot_;
};

}  // namespace framework
