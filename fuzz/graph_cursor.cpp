// The stored cursor of a Microsoft 365 folder: any text reads (an unreadable one as the fresh
// start) within the bounds of its parts, and what reads writes back to a text that reads the same.

#include "fuzz/fuzz_support.h"
#include "src/email/graph_cursor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace email::graph;
  const std::string text(fuzz::text(data, size));
  const FolderCursor cursor = read_cursor(text);
  fuzz::check(cursor.feed || cursor.backfill, "a cursor says where the folder goes on");
  if (cursor.feed) {
    fuzz::check(cursor.feed->address.size() <= kMaxCursorLink, "the link is bounded");
    fuzz::check(cursor.feed->examined.size() <= kMaxExaminedIds, "the examined ids are bounded");
  }
  if (cursor.backfill) fuzz::check(cursor.backfill->known.size() <= kMaxKnownIds, "the known ids are bounded");
  if (cursor.feed && cursor.feed->after) return 0;  // an earlier version's form, never written
  const std::string written = write_cursor(cursor);
  fuzz::check(read_cursor(written) == cursor, "read-back equals written");
  fuzz::check(write_cursor(read_cursor(written)) == written, "writing is stable");
  return 0;
}
