#pragma once
// The one warning line of a message that a synchronisation run passes over: a fault that belongs to
// that message alone (gone, empty, unreadable or too big) moves the folder's cursor past it instead
// of blocking the folder, and leaves this trace on the application's output.

#include <cstddef>
#include <string_view>

namespace email {

/// The largest message content either provider's run takes; a bigger one is passed over.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{128} << 20;

/// Writes "warning: passed over message {message} of folder {folder} in account {account}: {reason}".
/// It names ids only: never a byte of the message's content.
void warn_passed_over(std::string_view account_id, std::string_view folder_id, std::string_view message_id,
                      std::string_view reason);

}  // namespace email
