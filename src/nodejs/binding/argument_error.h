// An unusable element of an id array given to a TransferManager method;
// every method turns it into the JavaScript Error "argument error".
#pragma once

#include <stdexcept>

namespace Norvi {

class ArgumentError : public std::invalid_argument {
 public:
  ArgumentError() : std::invalid_argument("argument error") {}
};

}  // namespace Norvi
