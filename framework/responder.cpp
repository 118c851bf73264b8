/*
 * Carries one reply from whichever copy of a handle answers first to a single sink; the copies
 * share a slot whose atomic flag decides the race.
 */
#include "framework/responder.h"

#include <atomic>

namespace framework {

struct Responder::Slot {
  std::atomic<bool> answered{false};
  std::function<void(Reply)> sink;
};

Responder::Responder(std::function<void(Reply)> sink) : slot_(std::make_shared<Slot>()) { slot_->sink = std::move(sink); }

void Responder::deliver(Reply reply) const {
  // exchange() returns the old flag: false for the first caller, true for later ones, whose
  // replies are dropped.
  if (!slot_ || slot_->answered.exchange(true)) return;
  auto sink = std::move(slot_->sink);
  if (sink) sink(std::move(reply));
}

void Responder::resolve(Json value) const {
  Reply r;
  r.kind = Reply::Kind::Value;
  r.value = std::move(value);
  deliver(std::move(r));
}

void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) const {
  Reply r;
  r.kind = Reply::Kind::Bytes;
  r.bytes = std::move(bytes);
  deliver(std::move(r));
}

void Responder::reject(std::string error) const {
  Reply r;
  r.kind = Reply::Kind::Error;
  r.error = std::move(error);
  deliver(std::move(r));
}

// A default-constructed handle has no slot and counts as answered.
bool Responder::answered() const { return !slot_ || slot_->answered.load(); }

}  // namespace framework
