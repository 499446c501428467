/*
 * Checks that a name is a single path component, either as an answer or by throwing.
 */
#include "transfer/path_names.h"

#include "transfer/transfer_task.h"

namespace Norvi {

bool IsSafeFileName(const std::u16string& name) {
  if (name.empty() || name == u"." || name == u"..") return false;
  // The explicit length keeps the NUL in the search set.
  return name.find_first_of(std::u16string(u"/\0", 2)) == std::u16string::npos;
}

void CheckSafeFileName(const std::u16string& name) {
  if (!IsSafeFileName(name)) throw TaskError(kInvalidFileName);
}

}  // namespace Norvi
