/*
 * Rethrows a captured exception to sort it by type into a FailureReport, from which ErrorTextOf
 * takes the text for a record.
 */
#include "transfer/task_error.h"

#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

#include "service/service_exception.h"
#include "base/text.h"
#include "transfer/transfer_task_info.h"

namespace Norvi {

TaskError::TaskError(std::u16string token)
    : std::runtime_error(Utf16ToUtf8(token)), token_(std::move(token)) {}

FailureReport ReportOf(std::exception_ptr failure) {
  FailureReport report;
  try {
    // The pointer must not be null, as rethrow_exception requires. The specific handlers stand
    // before std::exception, which would otherwise catch them and lose their tokens.
    std::rethrow_exception(failure);
  } catch (const ServiceException& e) {
    report.token = e.Code();
    report.what = e.what();
  } catch (const TaskError& e) {
    report.token = e.Token();
    report.what = e.what();
  } catch (const web::http::http_exception& e) {
    report.token = ErrorToken(TransferError::HttpError);
    report.requestFailed = true;
    report.what = e.what();
  } catch (const pplx::task_canceled& e) {
    report.cancelled = true;
    report.what = e.what();
  } catch (const std::exception& e) {
    // No token is set here, so ErrorTextOf falls back to UnknownError.
    report.what = e.what();
  } catch (...) {
    report.what = "unknown exception";
  }
  return report;
}

std::u16string ErrorTextOf(std::exception_ptr failure) {
  return ReportOf(failure).token.value_or(ErrorToken(TransferError::UnknownError));
}

}  // namespace Norvi
