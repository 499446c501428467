// The base of the service's API clients: a shared pointer to the HttpService
// that carries their requests. Clients are made on the spot for a call or a
// run; the tasks they return never refer to the client object.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <cpprest/http_msg.h>
#include <cpprest/json.h>

namespace Norvi {

class HttpService;

class ApiClientBase {
 public:
  explicit ApiClientBase(std::shared_ptr<HttpService> service) : service_(std::move(service)) {}
  virtual ~ApiClientBase() = default;

 protected:
  // A request to a path under the base URI whose JSON body is {"data": inner}.
  static web::http::http_request DataRequest(const web::http::method& method, const std::string& path,
                                             const web::json::value& inner);

  std::weak_ptr<ApiClientBase> self_;  // stays empty unless a caller fills it
  std::shared_ptr<HttpService> service_;
};

}  // namespace Norvi
