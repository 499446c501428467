// How a failure becomes the error text of a record (or of an edit session):
// the failures the engine names itself, and the mapping of any exception to
// its token.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace Norvi {

// A failure that a worker names itself: the record becomes FAILED with
// `token` as its error, and failedFiles 1 for a file.
class TaskError : public std::runtime_error {
 public:
  explicit TaskError(std::u16string token);
  const std::u16string& Token() const { return token_; }

 private:
  std::u16string token_;
};

// What a failure tells about its run.
struct FailureReport {
  // A service reply's code, a TaskError's token, or "$HttpError" for a
  // request that failed on the way; none for a failure nobody named.
  std::optional<std::u16string> token;
  bool cancelled = false;      // pplx::task_canceled: a stop, not a failure
  bool requestFailed = false;  // web::http::http_exception
  std::string what;            // for the log
};

FailureReport ReportOf(std::exception_ptr failure);

// The error text of a failure: its token, or "$UnknownError".
std::u16string ErrorTextOf(std::exception_ptr failure);

}  // namespace Norvi
