#pragma once
// The "store" plug-in.

#include <memory>
#include <string>
#include <string_view>

#include "framework/plugin.h"

namespace framework::plugins {

/// Creates the "store" plug-in with its default settings.
std::unique_ptr<Plugin> make_store_plugin();

/// Reads the text of a store file: a JSON object of the entries, else "the file is not a JSON object".
base::Result<Json> parse_store_text(std::string_view text);
/// The text a store file is written with (indented JSON; text that is not UTF-8 replaced).
std::string store_text(const Json& entries);

}  // namespace framework::plugins
