// Ids made here: tasks, items and edit sessions are named by random UUIDs,
// so that rows of two runs, or of two machines, never share a name.
#pragma once

#include <string>

namespace Norvi {

// A new random version-4 UUID as 36 lower-case characters. Safe from any
// thread.
std::u16string NewUuid();

}  // namespace Norvi
