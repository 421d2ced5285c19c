#pragma once

// A small blocking HTTP(S) client for the program's calls to its cloud services. Each call runs
// on the caller's thread; run it on a worker, never on the GUI thread.

#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"

namespace velmora::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Limit for connecting and for each wait for data, not for the whole transfer: a large
    // download that keeps arriving is never cut off, a silent peer is.
    long timeout_seconds = 30;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // the status line's reason phrase; empty when the server sent none
    std::string body;
    HttpHeaders headers;        // of the final response, after redirects
    std::string effective_url;  // after redirects
};

// The request could not be completed (no connection, TLS failure, time limit, ...). The message
// is the transport's own error text; it never carries request headers or bodies.
class HttpError : public base::Error {
  public:
    HttpError(const std::string& message, int curl_code, base::ThrowSite where = base::ThrowSite{})
        : Error(message, where), _curl_code(curl_code) {}
    // libcurl's CURLcode of the failure; 0 for an HTTP status error.
    int curl_code() const { return _curl_code; }
    // True when no answer came at all: the name did not resolve, no connection could be made,
    // or the peer fell silent or went away. The server may be down or the network gone; unlike a
    // refused certificate or a malformed address, trying again later may well succeed.
    bool is_unreachable() const;

  private:
    int _curl_code;
};

// A response whose status is an error (400 and above).
class HttpStatusError : public HttpError {
  public:
    HttpStatusError(const std::string& message, long status,
                    base::ThrowSite where = base::ThrowSite{})
        : HttpError(message, 0, where), _status(status) {}
    long status() const { return _status; }

  private:
    long _status;
};

// Sends the request and returns the response, whatever its status. Throws HttpError when no
// response arrives. TLS peers are verified against the shipped CA roots plus extra_ca_file().
HttpResponse http_request(const HttpRequest& request);

// Throws HttpStatusError for a 4xx or 5xx response, with a text such as
// "429 Client Error: Too Many Requests for url: https://example.org/json".
void raise_for_status(const HttpResponse& response);

// Percent-encodes `text` for use in a URL (every byte except A-Z a-z 0-9 - . _ ~).
std::string url_escape(const std::string& text);

}  // namespace velmora::net
