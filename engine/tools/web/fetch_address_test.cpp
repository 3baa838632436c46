/*
 * Checks the redirect rule from the single address up to the URL: the public ranges, the verdict
 * on a host's whole address list, the system resolver, and the URL split that supplies the host.
 * The tests are tables of cases run in a loop, with the input added to the failure message by
 * SCOPED_TRACE. The host verdicts use a resolver backed by a fixed map, so they do not depend on
 * the machine's name service; one test uses getaddrinfo through resolveHostAddresses.
 */
#include "engine/tools/web/fetch_address.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

TEST(FetchAddress, OnlyGloballyRoutableAddressesArePublic) {
  struct Case {
    std::string_view address;
    bool isPublic;
  };
  const Case cases[] = {
      // Loopback, every one of 127.0.0.0/8.
      {"127.0.0.1", false}, {"127.0.0.2", false}, {"127.255.255.254", false}, {"::1", false},
      // Link-local.
      {"169.254.169.254", false}, {"169.254.0.1", false}, {"fe80::1", false},
      {"febf:ffff::1", false},
      // Private and shared.
      {"10.0.0.1", false}, {"10.255.255.255", false}, {"172.16.0.1", false},
      {"172.31.255.255", false}, {"192.168.1.1", false}, {"100.64.0.1", false},
      {"fc00::1", false}, {"fd12:3456::1", false}, {"fec0::1", false},
      // Unspecified, multicast, broadcast, reserved, documentation.
      {"0.0.0.0", false}, {"0.1.2.3", false}, {"::", false}, {"224.0.0.1", false},
      {"239.255.255.250", false}, {"255.255.255.255", false}, {"240.0.0.1", false},
      {"ff02::1", false}, {"192.0.2.10", false}, {"198.18.0.1", false},
      {"2001:db8::1", false},
      // v4 inside v6 is judged by its v4 part.
      {"::ffff:127.0.0.1", false}, {"::ffff:10.1.2.3", false}, {"::ffff:169.254.169.254", false},
      {"::127.0.0.1", false}, {"64:ff9b::a00:1", false}, {"::ffff:93.184.216.34", true},
      {"64:ff9b::5db8:d822", true},
      // Public, next to the edges of the ranges above.
      {"93.184.216.34", true}, {"8.8.8.8", true}, {"1.1.1.1", true}, {"172.15.255.255", true},
      {"172.32.0.1", true}, {"169.253.255.255", true}, {"100.63.255.255", true},
      {"100.128.0.1", true}, {"11.0.0.1", true}, {"126.255.255.255", true},
      {"128.0.0.1", true}, {"223.255.255.255", true}, {"2606:4700:4700::1111", true},
      {"2a00:1450:4001::200e", true},
      // Outside global unicast.
      {"4000::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto address = IpAddress::parse(c.address);
    // Stops the test when a table entry does not parse, since the next line dereferences the
    // result. A wrong verdict only records a failure, and the loop goes on.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(isPublicAddress(*address), c.isPublic);
  }
}

// Three kinds of refusal are covered: a name with a non-public address, a name that resolves to an
// empty list, and a name the resolver does not know. All three must give FetchFailed.
TEST(FetchAddress, ARedirectHostPassesOnlyWhenEveryAddressIsPublic) {
  // Made-up names with the addresses a resolver might give them; no name leaves this machine.
  const std::map<std::string, std::vector<std::string>, std::less<>> names = {
      {"public.test", {"93.184.216.34", "2606:4700:4700::1111"}},
      {"loopback.test", {"127.0.0.1"}},
      {"other-loopback.test", {"127.0.0.2"}},
      {"metadata.test", {"169.254.169.254"}},
      {"router.test", {"192.168.0.1"}},
      {"v6-private.test", {"fd00::5"}},
      {"v6-link.test", {"fe80::1"}},
      {"mixed.test", {"93.184.216.34", "10.0.0.7"}},
      {"mapped.test", {"::ffff:127.0.0.1"}},
      {"nothing.test", {}},
  };
  // Follows the contract of resolveHostAddresses: a literal resolves to itself, an unknown name is
  // FetchFailed. It captures the map by reference, so names must outlive it.
  const HostResolver resolver =
      [&](std::string_view host) -> std::expected<std::vector<IpAddress>, Error> {
    if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
    // The map's std::less<> lets find take the string_view directly, without building a
    // std::string.
    const auto found = names.find(host);
    if (found == names.end()) return std::unexpected(Error::FetchFailed);
    std::vector<IpAddress> out;
    // Dereferenced without a check, so each address text in the map must be one that
    // IpAddress::parse accepts.
    for (const std::string& text : found->second) out.push_back(*IpAddress::parse(text));
    return out;
  };
  struct Case {
    std::string_view host;
    bool followed;
  };
  const Case cases[] = {
      {"public.test", true},      {"93.184.216.34", true},     {"2606:4700:4700::1111", true},
      {"loopback.test", false},   {"other-loopback.test", false}, {"metadata.test", false},
      {"router.test", false},     {"v6-private.test", false},  {"v6-link.test", false},
      {"mixed.test", false},      {"mapped.test", false},      {"nothing.test", false},
      {"unknown.test", false},    {"127.0.0.2", false},        {"::1", false},
      {"10.0.0.1", false},        {"fe80::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = checkRedirectTarget(c.host, resolver);
    if (c.followed) {
      ASSERT_THAT(got, IsOk());
      EXPECT_FALSE(got->empty());
    } else {
      // "mixed.test" is the case that tells "every address" from "some address": its first address
      // is public, its second is 10.0.0.7.
      EXPECT_THAT(got, ErrorIs(Error::FetchFailed));
    }
  }
  // The pinned addresses are the ones judged.
  auto pinned = checkRedirectTarget("public.test", resolver);
  ASSERT_THAT(pinned, IsOk());
  // Both families must come back, in the resolver's order. A check that returned only the first
  // address or sorted them would fail here.
  ASSERT_EQ(pinned->size(), 2u);
  EXPECT_EQ((*pinned)[0].text(), "93.184.216.34");
  EXPECT_EQ((*pinned)[1].text(), "2606:4700:4700::1111");
}

TEST(FetchAddress, TheSystemResolverAnswersLocalNamesAndLiteralsWithoutAQuery) {
  // "localhost" comes from /etc/hosts; literals never reach a resolver.
  auto local = checkRedirectTarget("localhost", &resolveHostAddresses);
  EXPECT_THAT(local, ErrorIs(Error::FetchFailed));
  // Resolving alone passes no judgement: the loopback literal is returned here, and only
  // checkRedirectTarget would refuse it.
  auto literal = resolveHostAddresses("127.0.0.2");
  ASSERT_THAT(literal, IsOk());
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ(literal->front().text(), "127.0.0.2");
  EXPECT_THAT(checkRedirectTarget("[::1]", &resolveHostAddresses), ErrorIs(Error::FetchFailed));
}

TEST(FetchAddress, UrlPartsForTheRedirectRule) {
  struct Case {
    std::string_view url;
    std::optional<FetchUrlParts> want;
  };
  const Case cases[] = {
      {"http://Example.COM/a", FetchUrlParts{false, "example.com", 80}},
      {"https://example.com./", FetchUrlParts{true, "example.com", 443}},
      {"http://127.0.0.2:8080/x?y#z", FetchUrlParts{false, "127.0.0.2", 8080}},
      {"http://user:pw@10.0.0.1:81", FetchUrlParts{false, "10.0.0.1", 81}},
      {"http://a@b@169.254.169.254/", FetchUrlParts{false, "169.254.169.254", 80}},
      {"https://[::1]:8443/", FetchUrlParts{true, "::1", 8443}},
      {"http://[fe80::1]", FetchUrlParts{false, "fe80::1", 80}},
      {"http://example.com?q", FetchUrlParts{false, "example.com", 80}},
      {"ftp://example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"http://", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://host:99999/", std::nullopt},
      {"http://host:8x/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = parseFetchUrl(c.url);
    // Both must be present or both absent. Past this line, a result that is present means c.want
    // can be dereferenced too.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // A URL that was rightly refused has no parts to compare.
    if (!got) continue;
    EXPECT_EQ(got->https, c.want->https);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
  }
}

}  // namespace
}  // namespace engine::tools
