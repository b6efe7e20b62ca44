#include "api/responses.h"

namespace zevu::api {

int httpStatus(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::internal:
      return 500;
    case ErrorKind::invalidRequest:
      return 400;
    case ErrorKind::forbidden:
      return 403;
    case ErrorKind::notFound:
      return 404;
    case ErrorKind::conflict:
      return 409;
    case ErrorKind::preconditionFailed:
      return 412;
  }
  return 500;
}

void writeJsonText(Response& response, int status, std::string json) {
  response.set("Content-Type", "application/json; charset=utf-8");
  response.status = status;
  response.body = std::move(json);
  response.body += '\n';
}

void writeError(Response& response, std::string_view text, int status) {
  response.remove("Content-Length");
  response.set("Content-Type", "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(text);
  response.body += '\n';
}

void writeError(Response& response, const Error& error) {
  writeError(response, error.message, httpStatus(error.kind));
}

}  // namespace zevu::api
