#include "base/ids.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "base/text.h"

namespace Norvi {

std::u16string NewUuid() {
  // random_generator draws from the operating system's random source.
  thread_local boost::uuids::random_generator generator;
  return Utf8ToUtf16(boost::uuids::to_string(generator()));
}

}  // namespace Norvi
