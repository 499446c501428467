/*
 * Builds a request without sending it; being static, DataRequest reads no client state.
 */
#include "service/api_client_base.h"

namespace Norvi {

web::http::http_request ApiClientBase::DataRequest(const web::http::method& method, const std::string& path,
                                                   const web::json::value& inner) {
  web::json::value body = web::json::value::object();
  body["data"] = inner;
  web::http::http_request request(method);
  request.set_request_uri(web::uri(path));
  // A JSON body also sets the content type to application/json.
  request.set_body(body);
  return request;
}

}  // namespace Norvi
