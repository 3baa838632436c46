// Reading the two OAuth documents of an authorization against json::parse of the same texts:
// - BM_ReadAuthorizationServerMetadata / BM_JsonParseMetadata: a 4 KiB authorization-server
//   metadata document (RFC 8414, 96 scopes, the members the client reads and a few it skips),
//   read by discoverAuthorizationServer through an exchanger that hands out the text from memory
//   (copied into the discovery's body buffer as the real exchange does), so the figure is the
//   candidate URLs, the strict read and the copies, without the network.
// - BM_ReadTokenAnswer / BM_JsonParseTokenAnswer: a 2 KiB token answer (a 1,400-byte access
//   token, a refresh token, expiry and scope) read by parseOAuthTokenResponse.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "app/oauth/oauth_client.h"
#include "app/oauth/oauth_discovery.h"
#include "platform/json/parse.h"

namespace {

using namespace app::oauth;

constexpr std::string_view kIssuer = "https://127.0.0.1:8443";

std::string metadataDocument() {
  std::string d = R"({"issuer":")" + std::string(kIssuer) + R"(","authorization_endpoint":")" + std::string(kIssuer) +
                  R"(/authorize","token_endpoint":")" + std::string(kIssuer) + R"(/token","registration_endpoint":")" +
                  std::string(kIssuer) + R"(/register","scopes_supported":[)";
  for (int i = 0; i < 96; ++i) {
    if (i != 0) d += ',';
    d += "\"mcp:tool-" + std::to_string(1000 + i) + ":invoke\"";
  }
  d += R"(],"response_types_supported":["code"],"response_modes_supported":["query","fragment"],)"
       R"("grant_types_supported":["authorization_code","refresh_token"],)"
       R"("code_challenge_methods_supported":["S256"],)"
       R"("token_endpoint_auth_methods_supported":["none","client_secret_basic","client_secret_post"],)"
       R"("authorization_response_iss_parameter_supported":true,"client_id_metadata_document_supported":false,)"
       R"("service_documentation":"https://127.0.0.1:8443/docs","ui_locales_supported":["en","de","fr","zh"],)"
       R"("revocation_endpoint":"https://127.0.0.1:8443/revoke","introspection_endpoint":"https://127.0.0.1:8443/introspect")";
  // Padding members the client skips, up to 4 KiB.
  int pad = 0;
  while (d.size() < 4096 - 40) d += ",\"x_pad_" + std::to_string(pad++) + "\":\"" + std::string(16, 'p') + "\"";
  d += "}";
  return d;
}

std::string tokenAnswer() {
  std::string access(1400, 'a');
  for (std::size_t i = 0; i < access.size(); ++i) access[i] = "abcdefghijklmnopqrstuvwxyz0123456789-._~"[i % 40];
  std::string d = R"({"access_token":")" + access + R"(","token_type":"Bearer","expires_in":3600,"refresh_token":")" +
                  std::string(320, 'r') + R"(","scope":"mcp:tools mcp:read mcp:write")";
  while (d.size() < 2048 - 1) d += ' ';
  d += "}";
  return d;
}

// The document the in-memory exchanger answers every request with.
const std::string* gAnswer = nullptr;

OAuthExchangeResult answerFromMemory(const OAuthExchangeContext&, const OAuthExchangeRequest&, std::span<char> body,
                                     std::span<char> header) {
  const std::string& text = *gAnswer;
  if (text.size() > body.size() || header.size() < 16) return std::unexpected(app::Error::ResponseTooLarge);
  std::memcpy(body.data(), text.data(), text.size());
  std::memcpy(header.data(), "application/json", 16);
  OAuthExchangeResponse r;
  r.status = 200;
  r.contentType = std::string_view(header.data(), 16);
  r.body = std::string_view(body.data(), text.size());
  return r;
}

void BM_ReadAuthorizationServerMetadata(benchmark::State& state) {
  const std::string answer = metadataDocument();
  gAnswer = &answer;
  const OAuthExchangeContext context{};
  const OAuthExchanger exchanger{&context, &answerFromMemory};
  const std::pmr::vector<std::pmr::string> servers{std::pmr::string(kIssuer)};
  for (auto _ : state) {
    auto metadata = discoverAuthorizationServer(exchanger, servers, kIssuer);
    if (!metadata || metadata->scopesSupported.size() != 96) state.SkipWithError("metadata refused");
    benchmark::DoNotOptimize(metadata);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
  state.counters["document_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ReadAuthorizationServerMetadata)->Unit(benchmark::kMicrosecond);

void BM_JsonParseMetadata(benchmark::State& state) {
  const std::string text = metadataDocument();
  for (auto _ : state) {
    auto value = platform::json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseMetadata)->Unit(benchmark::kMicrosecond);

void BM_ReadTokenAnswer(benchmark::State& state) {
  const std::string text = tokenAnswer();
  for (auto _ : state) {
    auto tokens = parseOAuthTokenResponse(text, 1'800'000'000'000);
    if (!tokens || !tokens->refreshToken) state.SkipWithError("answer refused");
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadTokenAnswer)->Unit(benchmark::kMicrosecond);

void BM_JsonParseTokenAnswer(benchmark::State& state) {
  const std::string text = tokenAnswer();
  for (auto _ : state) {
    auto value = platform::json::parse(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseTokenAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
