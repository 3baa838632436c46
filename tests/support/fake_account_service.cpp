/*
 * Plays the provider's side of an authorization-code sign-in with PKCE, plus token refresh, user
 * info and usage figures, over TLS on the local host. handle() picks the answer from path and
 * method. The authorize step leaves the redirect URI and code challenge in members, token() holds
 * the next code exchange against them and issues numbered tokens, and the userinfo step accepts
 * the newest access token alone. One mutex guards the knobs and the issued state, since the tests
 * change them while requests are served.
 */
#include "tests/support/fake_account_service.h"

#include <openssl/sha.h>

#include "tests/support/fake_oauth_server.h"

namespace testing_support {
namespace {

// The first pair of that name wins. An absent field and an empty one both give an empty string, so
// callers that must tell them apart check the names themselves.
std::string field(const std::vector<std::pair<std::string, std::string>>& form, const std::string& name) {
  for (const auto& [k, v] : form) {
    if (k == name) return v;
  }
  return {};
}

std::string queryOf(const std::string& target) {
  const std::size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Writes the URL-safe alphabet without '=' padding, the form an S256 challenge takes. A 32-byte
// digest gives 43 characters: ten full groups of four, then three for the last two bytes.
std::string base64Url(const unsigned char* bytes, std::size_t n) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Bytes past the end count as zero bits here; the two conditions below leave out the
    // characters that would hold nothing else.
    const unsigned v = (bytes[i] << 16) | (i + 1 < n ? bytes[i + 1] << 8 : 0) | (i + 2 < n ? bytes[i + 2] : 0);
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (i + 1 < n) out += table[(v >> 6) & 63];
    if (i + 2 < n) out += table[v & 63];
  }
  return out;
}

ScriptedResponse json(int status, std::string body) {
  return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// Keeps the unreserved URL characters and escapes all other bytes, so '+' becomes "%2B" and cannot
// be read back as a space. The loop variable is unsigned so that c >> 4 stays within 0 to 15 for
// bytes above 127.
std::string percentEncodeAll(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The civil date of a day number since 1970-01-01, as YYYY-MM-DD.
std::string dayText(long long z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and each
  // 400-year era has 146097 days. Day 0 of 1970 becomes 719468: era 4, day 135080 of the era, year
  // 369 of the era, day 306 of that year.
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 306 gives mp 10, which is January, day 1; January and
  // February belong to the next civil year, hence the 1 added to 369 + 1600 to reach 1970.
  const long long mp = (5 * doy + 2) / 153;
  const long long d = doy - (153 * mp + 2) / 5 + 1;
  const long long m = mp < 10 ? mp + 3 : mp - 9;
  const long long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld", y, m, d);
  return out;
}

// The inverse of dayText, for text with the digits at the fixed places of YYYY-MM-DD; std::stoll
// throws where it finds no number. "2024-03-01" gives era 5, year 24, day 0, and so 730485 + 8760
// + 6 - 719468 = 19783.
long long dayNumber(const std::string& date) {
  long long y = std::stoll(date.substr(0, 4)), m = std::stoll(date.substr(5, 2)), d = std::stoll(date.substr(8, 2));
  y -= m <= 2 ? 1 : 0;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

}  // namespace

FakeAccountService::FakeAccountService()
    : cert_(ca_.issueServerCertificate()), caFile_(dir_.write("ca.pem", ca_.certPem())),
      server_(std::make_unique<HttpServer>(HttpServer::Options{.tls = &cert_})) {
  // Set in the body, when the mutex and the knobs exist: they are declared after server_ and the
  // handler uses them.
  server_->setHandler([this](const RecordedRequest& r) { return handle(r); });
}

FakeAccountService::~FakeAccountService() {
  // A handler may be waiting in token() for the hold to end, and nothing else would wake it once
  // destruction has begun.
  holdTokens(false);
  // Stopped by hand because the mutex, the condition variable and the knobs are destroyed before
  // server_, while the handler still refers to them.
  server_->stop();
}

std::string FakeAccountService::origin() const { return server_->url(""); }

void FakeAccountService::setAuthorizeError(std::string word) {
  std::lock_guard g(mutex_);
  authorizeError_ = std::move(word);
}
void FakeAccountService::setWrongState(bool on) {
  std::lock_guard g(mutex_);
  wrongState_ = on;
}
// Works for one request: token() sets the status back to 0, which means no error is pending. The
// authorize error, by contrast, stays until it is set to an empty word.
void FakeAccountService::setTokenError(int status, std::string word) {
  std::lock_guard g(mutex_);
  tokenStatus_ = status;
  tokenError_ = std::move(word);
}
void FakeAccountService::setNoRotation(bool on) {
  std::lock_guard g(mutex_);
  noRotation_ = on;
}
void FakeAccountService::setIssuedTokenPadding(std::size_t bytes) {
  std::lock_guard g(mutex_);
  tokenPadding_ = bytes;
}

void FakeAccountService::setScope(std::string scope) {
  std::lock_guard g(mutex_);
  scope_ = std::move(scope);
}
void FakeAccountService::holdTokens(bool on) {
  {
    std::lock_guard g(mutex_);
    hold_ = on;
  }
  // Wakes every waiting token request, after the lock is dropped so that a woken one can take it
  // at once.
  released_.notify_all();
}
void FakeAccountService::setRefreshToken(std::string token) {
  std::lock_guard g(mutex_);
  refresh_ = std::move(token);
}
void FakeAccountService::setIdentity(std::string email, std::string phone) {
  std::lock_guard g(mutex_);
  email_ = std::move(email);
  phone_ = std::move(phone);
}
void FakeAccountService::setUsageDays(std::vector<std::string> days) {
  std::lock_guard g(mutex_);
  usageDays_ = std::move(days);
}
void FakeAccountService::setTotalsOff(bool on) {
  std::lock_guard g(mutex_);
  totalsOff_ = on;
}
void FakeAccountService::setBadBucketStart(bool on) {
  std::lock_guard g(mutex_);
  badBucketStart_ = on;
}
std::string FakeAccountService::lastAccessToken() const {
  std::lock_guard g(mutex_);
  return access_;
}
std::string FakeAccountService::lastRefreshToken() const {
  std::lock_guard g(mutex_);
  return refresh_;
}
std::string FakeAccountService::lastTokenForm() const {
  std::lock_guard g(mutex_);
  return lastForm_;
}

ScriptedResponse FakeAccountService::handle(const RecordedRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path == "/oauth/authorize" && r.method == "GET") {
    std::lock_guard g(mutex_);
    const auto q = parseForm(queryOf(r.target));
    redirect_ = field(q, "redirect_uri");
    challenge_ = field(q, "code_challenge");
    std::string state = field(q, "state");
    // Swaps only the last character, and for a different one in each case, so the state keeps its
    // length but never matches. An empty state is left alone.
    if (wrongState_ && !state.empty()) state.back() = state.back() == 'A' ? 'B' : 'A';
    std::string location = redirect_ + "?";
    // issued_ grows with each grant, so before the first one the code is "code-1" and its exchange
    // yields "access-1".
    location += authorizeError_.empty() ? "code=code-" + std::to_string(issued_ + 1) : "error=" + authorizeError_;
    location += "&state=" + percentEncodeAll(state);
    return {.status = 302, .headers = {{"Location", location}, {"Cache-Control", "no-store"}}};
  }
  // Called without the lock, as is usage() below: both take the mutex themselves, and it is not
  // recursive.
  if (path == "/api/oauth/token" && r.method == "POST") return token(r);
  if (path == "/api/oauth/userinfo" && r.method == "GET") {
    std::lock_guard g(mutex_);
    const auto auth = r.header("authorization");
    // Without the empty check, a bare "Bearer " would pass before the first token is issued.
    if (!auth || access_.empty() || *auth != "Bearer " + access_) return json(401, "{\"error\":\"user_not_found\"}");
    return json(200, "{\"sub\":\"acct-9\",\"client_id\":\"orvane\",\"authorization_id\":\"az-1\",\"email\":\"" + email_ +
                         "\",\"phone_number\":\"" + phone_ + "\"}");
  }
  if (path == "/v1/usage/stats" && r.method == "GET") return usage(r);
  return json(404, "{}");
}

ScriptedResponse FakeAccountService::token(const RecordedRequest& r) {
  std::unique_lock g(mutex_);
  // The wait gives up the mutex, so holdTokens(false) and the other knobs can still get in. Knobs
  // set during the hold apply to the held request, and its form is recorded only after release.
  released_.wait(g, [this] { return !hold_; });
  lastForm_ = r.body;
  const auto form = parseForm(r.body);
  // Comes before the grant is looked at, so a scripted error leaves the current tokens valid and a
  // retry can succeed.
  if (tokenStatus_ != 0) {
    const int status = tokenStatus_;
    tokenStatus_ = 0;
    return json(status, "{\"error\":\"" + tokenError_ + "\"}");
  }
  const std::string grant = field(form, "grant_type");
  if (grant == "authorization_code") {
    std::vector<std::string> names;
    for (const auto& [k, v] : form) names.push_back(k);
    const std::vector<std::string> expected{"grant_type", "client_id", "code", "code_verifier", "redirect_uri"};
    const std::string verifier = field(form, "code_verifier");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // Comparing the whole list of names refuses a missing, extra, repeated or reordered field. The
    // hashed verifier must equal the challenge from the latest authorize request.
    if (names != expected || field(form, "client_id") != "orvane" || base64Url(digest, sizeof digest) != challenge_ ||
        field(form, "redirect_uri") != redirect_) {
      return json(400, "{\"error\":\"invalid_grant\"}");
    }
  } else if (grant == "refresh_token") {
    // The empty check matters before any refresh token exists: a request without the field would
    // otherwise match the empty member.
    if (field(form, "refresh_token") != refresh_ || refresh_.empty()) return json(400, "{\"error\":\"invalid_grant\"}");
  } else {
    return json(400, "{\"error\":\"unsupported_grant_type\"}");
  }
  ++issued_;
  access_ = "access-" + std::to_string(issued_);
  // Keeping the old token applies to refresh grants alone; a code grant always replaces it. With
  // issued_ at 2 and a padding of 3 the new one is "refresh-2xxx".
  if (!(noRotation_ && grant == "refresh_token")) refresh_ = "refresh-" + std::to_string(issued_) + std::string(tokenPadding_, 'x');
  std::string body = "{\"access_token\":\"" + access_ + "\",\"refresh_token\":\"" + refresh_ +
                     "\",\"token_type\":\"Bearer\",\"expires_in\":3600";
  if (!scope_.empty()) body += ",\"scope\":\"" + scope_ + "\"";
  return json(200, body + "}");
}

ScriptedResponse FakeAccountService::usage(const RecordedRequest& r) {
  std::lock_guard g(mutex_);
  const auto q = parseForm(queryOf(r.target));
  const std::string since = field(q, "since"), before = field(q, "before");
  std::string data;
  long long sums[7] = {0, 0, 0, 0, 0, 0, 0};
  for (const std::string& day : usageDays_) {
    // Every day carries the same figures, and 165 is the sum of the four token counts before it.
    // Two days give totals of 4 requests, 330 tokens and a cost of 3000.
    const long long v[7] = {2, 100, 40, 5, 20, 165, 1500};
    // Midnight in Asia/Shanghai, the time zone the answer names, is 16:00 UTC of the day before:
    // 2024-03-01 starts at 2024-02-29T16:00:00Z.
    std::string start = dayText(dayNumber(day) - 1) + "T16:00:00Z";
    if (badBucketStart_) start = day + "T00:00:00Z";
    char bucket[512];
    std::snprintf(bucket, sizeof bucket,
                  "%s{\"bucket\":\"%s\",\"bucket_start\":\"%s\",\"requests\":%lld,\"input_tokens\":%lld,"
                  "\"output_tokens\":%lld,\"cache_creation_tokens\":%lld,\"cache_read_tokens\":%lld,"
                  "\"total_tokens\":%lld,\"cost_mu\":%lld}",
                  data.empty() ? "" : ",", day.c_str(), start.c_str(), v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
    data += bucket;
    for (int i = 0; i < 7; ++i) sums[i] += v[i];
  }
  // Changed after the summing, so only the totals disagree and the buckets stay as they were.
  if (totalsOff_) ++sums[0];
  char totals[512];
  std::snprintf(totals, sizeof totals,
                "{\"requests\":%lld,\"input_tokens\":%lld,\"output_tokens\":%lld,\"cache_creation_tokens\":%lld,"
                "\"cache_read_tokens\":%lld,\"total_tokens\":%lld,\"cost_mu\":%lld}",
                sums[0], sums[1], sums[2], sums[3], sums[4], sums[5], sums[6]);
  return json(200, "{\"object\":\"usage_stats\",\"scope\":\"user\",\"granularity\":\"day\",\"timezone\":\"Asia/Shanghai\","
                   "\"unit\":\"mU\",\"since\":\"" + since + "\",\"before\":\"" + before + "\",\"totals\":" + totals +
                   ",\"data\":[" + data + "]}");
}

}  // namespace testing_support
