// Names that the server gives (file information, download checks, folder
// listings) become one component of a local path. Anything that could reach
// outside the target folder is refused with kInvalidFileName.
#pragma once

#include <string>

namespace Norvi {

inline const std::u16string kInvalidFileName = u"$InvalidFileName";

// False for "", ".", "..", and any name holding "/" or NUL.
bool IsSafeFileName(const std::u16string& name);

// Throws TaskError(kInvalidFileName) unless IsSafeFileName(name).
void CheckSafeFileName(const std::u16string& name);

}  // namespace Norvi
