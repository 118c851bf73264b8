#pragma once
// Sealed memory files: how large byte bodies and answers cross between the shell and its web
// process extension without the message channel copying them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace framework::memory_file {

/// A new memory file holding the bytes, sealed against writing, growing and shrinking; its
/// descriptor (the caller closes it), or -1 when the system refuses one.
int create_sealed(const std::uint8_t* data, std::size_t size);
/// The whole content of a regular or memory file from its start; none when it cannot be read or
/// holds more than `limit` bytes.
std::optional<std::vector<std::uint8_t>> read_all(int fd, std::size_t limit);

}  // namespace framework::memory_file
