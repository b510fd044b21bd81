/*
 * Builds the request head in one string, copying method, names and values unchanged, so the caller
 * must pass them without line breaks.
 */
#include "http/request_head.h"

namespace qv {

std::string build_request_head(std::string_view method, const Url& url, const HttpHeaders& headers) {
  std::string head;
  head.append(method).append(" ").append(url.request_target()).append(" HTTP/1.1\r\n");
  for (const HttpHeader& header : headers) head.append(header.name).append(": ").append(header.value).append("\r\n");
  head.append("host: ").append(url.authority()).append("\r\n\r\n");
  return head;
}

}  // namespace qv
