#pragma once
// A plain HTTP/1.1 client for the media fetch: "http://host[:port]/path" addresses only (no TLS,
// so an https address cannot be requested and fails as a request that could not be made).
// Sends no cookies, no referrer and "no-cache"; a redirect is refused (RequestFailed). The body is
// read piece by piece as it arrives (Content-Length, chunked or until the connection closes).
// Cancellation is checked every 50 ms while waiting for the network.

#include "sources_output/samples/media_fetch.h"

namespace zezido::samples {

class HttpTransport final : public MediaTransport {
 public:
  std::unique_ptr<MediaResponse> open(const std::string& address,
                                      const CancelToken& cancel) override;
};

}  // namespace zezido::samples
