/*
 * Turns the descriptors listed for a file's UTF-8 path into pid and descriptor pairs; an empty
 * list gives false.
 */
#include "platform/open_handle_scanner.h"

#include "platform/linux/file_holders.h"
#include "base/text.h"

namespace Norvi {

bool FindFileHolders(const std::u16string& path, std::vector<FileHolder>& holders) {
  holders.clear();
  for (const auto& open : ListOpenDescriptors(Utf16ToUtf8(path))) {
    holders.push_back({static_cast<int32_t>(open.pid), static_cast<uint64_t>(open.fd)});
  }
  return !holders.empty();
}

}  // namespace Norvi
