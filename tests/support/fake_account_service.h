// FakeAccountService: the maker's account service for sign-in tests, one https origin
// (HttpServer over TLS with a TestCa).
//
// Routes:
// - GET /oauth/authorize: 302 to the redirect_uri with code and state (knobs: an error word
//   instead of the code, a wrong state); it records the code challenge.
// - POST /api/oauth/token: authorization_code (the form's fields in order, code_verifier held to
//   the recorded S256 challenge, the redirect_uri the authorize request named) and
//   refresh_token grants; refresh tokens rotate, each working once. Knobs: a status with an
//   error word, no rotation, no or a bad "scope", hold until released.
// - GET /api/oauth/userinfo: the bearer must be the last access token issued (else 401
//   "user_not_found"); answers sub "acct-9", client_id "orvane", the e-mail and phone set.
// - GET /v1/usage/stats: buckets for the asked window (one per day named by setUsageDays), with
//   their totals. Knobs: totals one request off, a wrong "bucket_start".
// Every request is in the server's log (http().requests()).
//
// Thread-safe: tests set knobs and read the state while the client under test talks to it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace testing_support {

class FakeAccountService {
 public:
  FakeAccountService();
  ~FakeAccountService();

  std::string origin() const;  // "https://127.0.0.1:<port>"
  const std::string& caFile() const { return caFile_; }
  HttpServer& http() { return *server_; }

  // authorize: redirect with error=<word> (empty: a code), or a state that differs.
  void setAuthorizeError(std::string word);
  void setWrongState(bool on);
  // token: the next answer is this status with {"error":word}; refresh tokens kept (not
  // rotated); the scope sent ("" leaves it out); hold every token answer until released.
  void setTokenError(int status, std::string word);
  void setNoRotation(bool on);
  // Refresh tokens issued from now on end in this many 'x' (0: "refresh-<n>" alone), for tests
  // that need a token too long to sit inside a string object.
  void setIssuedTokenPadding(std::size_t bytes);
  void setScope(std::string scope);
  void holdTokens(bool on);
  // The refresh token the service takes next (as if issued before: a stored sign-in).
  void setRefreshToken(std::string token);
  // userinfo's e-mail and phone.
  void setIdentity(std::string email, std::string phone);
  // usage: the local days answered (YYYY-MM-DD, inside the asked window), and the faults.
  void setUsageDays(std::vector<std::string> days);
  void setTotalsOff(bool on);
  void setBadBucketStart(bool on);

  std::string lastAccessToken() const;
  std::string lastRefreshToken() const;
  std::string lastTokenForm() const;

 private:
  ScriptedResponse handle(const RecordedRequest& request);
  ScriptedResponse token(const RecordedRequest& request);
  ScriptedResponse usage(const RecordedRequest& request);

  TempDir dir_;
  TestCa ca_;
  ServerCertificate cert_;
  std::string caFile_;
  std::unique_ptr<HttpServer> server_;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::string authorizeError_;
  bool wrongState_ = false;
  int tokenStatus_ = 0;
  std::string tokenError_;
  bool noRotation_ = false;
  std::size_t tokenPadding_ = 0;
  std::string scope_ = "read model:invoke";
  bool hold_ = false;
  std::string email_ = "ann@example.com", phone_ = "+8613812345678";
  std::vector<std::string> usageDays_;
  bool totalsOff_ = false, badBucketStart_ = false;
  std::string challenge_, redirect_;
  int issued_ = 0;
  std::string access_, refresh_, lastForm_;
};

}  // namespace testing_support
