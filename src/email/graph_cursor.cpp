#include "src/email/graph_cursor.h"

#include <charconv>
#include <string_view>

namespace email::graph {
namespace {

constexpr std::string_view kBackfill = "backfill:";
constexpr std::string_view kResume = "resume:";
constexpr std::string_view kState = "graph:";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

/// Reads a decimal count up to the next ':' and drops both; false when there is none or it does
/// not fit in std::size_t.
bool take_count(std::string_view& text, std::size_t& out) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 20) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + colon, out);
  if (ec != std::errc() || end != text.data() + colon) return false;
  text.remove_prefix(colon + 1);
  return true;
}

std::optional<FolderCursor> read_state(std::string_view text) {
  FolderCursor c;
  while (!text.empty()) {
    const char tag = text.front();
    text.remove_prefix(1);
    std::size_t size = 0;
    if (!take_count(text, size) || size > text.size()) return std::nullopt;
    const std::string_view bytes = text.substr(0, size);
    text.remove_prefix(size);
    switch (tag) {
      case 'f':
        if (c.feed || size > kMaxCursorLink) return std::nullopt;
        c.feed = FeedPosition{std::string(bytes), {}, std::nullopt};
        break;
      case 'e':
        if (!c.feed || size == 0 || size > kMaxCursorId || c.feed->examined.size() == kMaxExaminedIds) return std::nullopt;
        c.feed->examined.emplace_back(bytes);
        break;
      case 'b':
      case 'B':
        if (c.backfill || size == 0 || size > kMaxCursorId) return std::nullopt;
        c.backfill = BackfillPosition{std::string(bytes), tag == 'B', {}};
        break;
      case 'k':
        if (!c.backfill || size == 0 || size > kMaxCursorId || c.backfill->known.size() == kMaxKnownIds) return std::nullopt;
        c.backfill->known.emplace_back(bytes);
        break;
      default:
        return std::nullopt;
    }
  }
  if (!c.feed && !c.backfill) return std::nullopt;
  return c;
}

std::optional<FolderCursor> read_resume(std::string_view text) {
  std::size_t end = 0, id_size = 0;
  if (!take_count(text, end) || !take_count(text, id_size) || id_size > text.size()) return std::nullopt;
  FeedPosition feed;
  feed.after = std::make_pair(end, std::string(text.substr(0, id_size)));
  feed.address = std::string(text.substr(id_size));
  if (feed.address.empty() || feed.address.size() > kMaxCursorLink) return std::nullopt;
  return FolderCursor{std::move(feed), std::nullopt};
}

void part(std::string& out, char tag, std::string_view bytes) {
  out += tag;
  out += std::to_string(bytes.size());
  out += ':';
  out.append(bytes);
}

FolderCursor fresh() { return FolderCursor{FeedPosition{}, std::nullopt}; }

}  // namespace

FolderCursor read_cursor(const std::optional<std::string>& stored) {
  if (!stored || stored->empty()) return fresh();
  std::string_view text = *stored;
  if (starts_with(text, kBackfill)) {
    while (starts_with(text, kBackfill)) text.remove_prefix(kBackfill.size());
    if (starts_with(text, "<")) text.remove_prefix(1);
    if (text.empty() || text.size() > kMaxCursorId) return fresh();
    return FolderCursor{std::nullopt, BackfillPosition{std::string(text), false, {}}};
  }
  if (starts_with(text, kResume)) return read_resume(text.substr(kResume.size())).value_or(fresh());
  if (starts_with(text, kState)) return read_state(text.substr(kState.size())).value_or(fresh());
  if (text.size() > kMaxCursorLink) return fresh();
  return FolderCursor{FeedPosition{std::string(text), {}, std::nullopt}, std::nullopt};
}

namespace {

/// True when a text written in a short form would read as another form.
bool looks_marked(std::string_view text) {
  return starts_with(text, kBackfill) || starts_with(text, kResume) || starts_with(text, kState);
}

}  // namespace

std::string write_cursor(const FolderCursor& c) {
  const bool plain_feed = c.feed && c.feed->examined.empty() && !c.feed->after && !looks_marked(c.feed->address);
  if (!c.backfill) {
    if (!c.feed) return "";
    if (plain_feed) return c.feed->address;  // "" is the fresh start
  }
  if (!c.feed && c.backfill && !c.backfill->strict && c.backfill->known.empty() &&
      !looks_marked(c.backfill->before) && !starts_with(c.backfill->before, "<"))
    return std::string(kBackfill) + c.backfill->before;
  std::string out(kState);
  if (c.feed) {
    part(out, 'f', c.feed->address);
    for (const std::string& id : c.feed->examined) part(out, 'e', id);
  }
  if (c.backfill) {
    part(out, c.backfill->strict ? 'B' : 'b', c.backfill->before);
    for (const std::string& id : c.backfill->known) part(out, 'k', id);
  }
  return out;
}

}  // namespace email::graph
