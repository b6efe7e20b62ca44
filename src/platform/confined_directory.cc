// What reading a confined directory's files in blocks needs of each platform is only an open
// file and a positioned read; the loop over the blocks is the same everywhere.
#include <vector>

#include "platform/confined_directory.h"

namespace zevu {

Status ConfinedDirectory::readInBlocks(std::string_view rel, std::size_t maxBytes,
                                       const std::function<void(std::string_view)>& consume) const {
  auto file = openFile(rel, maxBytes);
  if (!file) return tl::unexpected(file.error());
  std::vector<char> block(kReadBlockBytes);
  std::uint64_t offset = 0;
  for (;;) {
    // The size may change while we read: no more than one byte past the limit is asked for,
    // which is enough to tell that there is more.
    const std::uint64_t room = offset <= maxBytes ? maxBytes - offset : 0;
    const std::size_t want =
        room < block.size() ? static_cast<std::size_t>(room) + 1 : block.size();
    auto n = file->readAt(offset, std::span<char>(block.data(), want));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return {};
    if (offset + *n > maxBytes) {
      consume(std::string_view(block.data(), static_cast<std::size_t>(maxBytes - offset)));
      return fail("read " + std::string(rel) + ": file too large");
    }
    consume(std::string_view(block.data(), *n));
    offset += *n;
  }
}

}  // namespace zevu
