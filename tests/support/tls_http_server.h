// An HTTPS server on 127.0.0.1 with a certificate of a throw-away CA, and the HTTP client
// configuration that trusts that CA (its certificate in a file of a temporary folder). Programs
// that include it link the HTTP client (platform/http) for the configuration.
#pragma once

#include <string>

#include "platform/http/client.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace testing_support {

struct TlsHttpServer {
  TlsHttpServer() = default;
  // The configuration sends this user-agent.
  explicit TlsHttpServer(std::string userAgent) { config.userAgent = std::move(userAgent); }

  TempDir dir;
  TestCa ca;
  ServerCertificate cert = ca.issueServerCertificate();
  HttpServer server{HttpServer::Options{.tls = &cert}};
  platform::http::ClientConfig config{.caFile = dir.write("ca.pem", ca.certPem())};
};

}  // namespace testing_support
