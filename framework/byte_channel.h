#pragma once
// The byte channel: a private URL scheme the page script fetches to send raw byte bodies and to
// collect byte answers, much faster than the message channel, which carries only strings.

#include <memory>
#include <string_view>

namespace framework {

class AppCore;

/// The channel's scheme; its addresses are "quendra-ipc://localhost/...".
inline constexpr std::string_view kByteChannelScheme = "quendra-ipc";

/// Registers the scheme on the web context of the application's web views (main thread, once,
/// before the first web view is created). Requests reach the bridge of the requesting web view.
void register_byte_channel(const std::shared_ptr<AppCore>& core);

}  // namespace framework
