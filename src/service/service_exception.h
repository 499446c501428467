// The failure of a service call whose reply envelope names a status code
// other than "OK". Callers store Code() as the error of their task.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace Norvi {

class ServiceException : public std::exception {
 public:
  explicit ServiceException(std::u16string code) : code_(std::move(code)) {}

  // The server's "statusCode" text, for example u"errorSameFile".
  const std::u16string& Code() const { return code_; }

 private:
  std::u16string code_;
};

}  // namespace Norvi
