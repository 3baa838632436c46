// The service catalog's fetch worker while memory runs out: a program of its own, since it
// replaces the global operator new. On the worker's thread the Nth allocation is refused, for
// N = 0, 1, ... until a fetch goes through without reaching N, against the account service as an
// HTTPS fixture on loopback. A refused fetch must end as every fetch does (done, no longer
// running, its controller woken once, the credential and the principal gone from the job) with a
// failure outcome, and leave nothing of a catalog in its result: not the models read so far, not
// the copy of the credential.
#include <string>

#include <gtest/gtest.h>

#include "app/account/account_channel.h"
#include "app/shell/models_catalog_fetch.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/thread_refusal.h"

namespace app::shell {
namespace {

using testing_support::HttpServer;
using testing_support::ScriptedResponse;

void countWake(void* context) noexcept { ++*static_cast<int*>(context); }

TEST(CatalogFetchOutOfMemory, ARefusedAllocationFailsTheFetchAndLeavesNoCatalogBehind) {
  testing_support::TempDir tmp;
  testing_support::TestCa ca;
  testing_support::ServerCertificate cert = ca.issueServerCertificate();
  HttpServer service{HttpServer::Options{.tls = &cert}};
  const std::string page =
      R"({"object":"list","data":[{"id":"s-msg","object":"model","type":"model","display_name":"S",)"
      R"("max_tokens":4096,"capabilities":{"endpoints":{"messages":{"supported":true}}}}],"has_more":false})";
  service.setHandler([page](const testing_support::RecordedRequest&) {
    return ScriptedResponse{.status = 200, .headers = {{"content-type", "application/json"}}, .body = page};
  });
  account::AccountChannel channel{service.url(""), {.caFile = tmp.write("ca.pem", ca.certPem())}};
  const account::AccountRequestOperation request = account::accountRequestOperation(channel);

  bool fetched = false;
  int failed = 0;
  for (long n = 0; !fetched && n < 100'000; ++n) {
    SCOPED_TRACE(n);
    ModelCatalogJob job;
    job.request = request;
    int wakes = 0;
    job.wake = {&wakes, &countWake};
    job.principal = "alice";
    job.credential = oauth::SecretBytes("access-credential-1");
    job.running.store(1);
    const bool refused = testing_support::refusingAllocationNumber(n, [&] { runModelCatalogFetch(job); });
    EXPECT_EQ(job.done.load(), 1);
    EXPECT_EQ(job.running.load(), 0);
    EXPECT_EQ(wakes, 1);
    EXPECT_TRUE(job.credential.view().empty());
    EXPECT_TRUE(job.principal.empty());
    // A refusal the JSON reader can do without (it then reads the page another way) still gives
    // the whole catalog.
    if (job.outcome == 0) {
      EXPECT_TRUE(job.result.present);
      EXPECT_EQ(job.result.models.size(), 1u);
      EXPECT_EQ(job.result.credential, "access-credential-1");
    } else {
      // Memory refused to the worker is local_resource_exhausted; refused to the request, the
      // request's own failure (a catalog that could not be had, catalog_unavailable).
      EXPECT_TRUE(job.outcome == 8 || job.outcome == 3) << int(job.outcome);
      EXPECT_TRUE(refused);
      EXPECT_FALSE(job.result.present);
      EXPECT_TRUE(job.result.models.empty());
      EXPECT_TRUE(job.result.credential.empty());
      EXPECT_TRUE(job.result.principal.empty());
    }
    fetched = !refused;
    failed += job.outcome != 0 ? 1 : 0;
    releaseModelCatalogJob(job);
  }
  EXPECT_TRUE(fetched);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace app::shell
