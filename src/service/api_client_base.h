// The base of the service's API clients: a shared pointer to the HttpService
// that carries their requests, and the cancellation token that ends them (a
// task's, so that its stop or removal ends a call at once). Clients are made
// on the spot for a call or a run; the tasks they return never refer to the
// client object.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <cpprest/http_msg.h>
#include <cpprest/json.h>
#include <pplx/pplxtasks.h>

namespace Norvi {

class HttpService;

class ApiClientBase {
 public:
  explicit ApiClientBase(std::shared_ptr<HttpService> service,
                         pplx::cancellation_token token = pplx::cancellation_token::none())
      : service_(std::move(service)), token_(std::move(token)) {}
  virtual ~ApiClientBase() = default;

 protected:
  // A request to a path under the base URI whose JSON body is {"data": inner}.
  static web::http::http_request DataRequest(const web::http::method& method, const std::string& path,
                                             const web::json::value& inner);

  std::weak_ptr<ApiClientBase> self_;  // stays empty unless a caller fills it
  std::shared_ptr<HttpService> service_;
  pplx::cancellation_token token_;
};

}  // namespace Norvi
