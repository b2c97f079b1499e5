/*
 * Formats the labelled lines that DataResponse and DownloadResponse join into their debug
 * descriptions, writing nil for an absent request, response or file URL.
 */
#include "net/pipeline/Response.h"

namespace pipeline::detail {

std::string requestLine(const std::optional<net::URLRequest>& request) {
  if (!request) return "[Request]: nil";
  // An empty HTTP method is shown as GET.
  const std::string& method = request->httpMethod();
  return "[Request]: " + (method.empty() ? std::string("GET") : method) + " " + request->description();
}

std::string responseLine(const HTTPResponsePtr& response) {
  return "[Response]: " + (response ? response->description() : std::string("nil"));
}

std::string bytesLine(const char* label, std::size_t count) {
  return std::string("[") + label + "]: " + std::to_string(count) + " bytes";
}

std::string pathLine(const char* label, const std::optional<net::URL>& url) {
  return std::string("[") + label + "]: " + (url ? url->path() : std::string("nil"));
}

}  // namespace pipeline::detail
