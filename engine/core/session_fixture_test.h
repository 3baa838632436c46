// A Runtime with Read, Write and Bash, a workspace folder, a fake provider to point Sessions at,
// and the three Session records filled for a Session that opens: the common ground of the tests
// of the Session's settings entries.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "engine/core/abi_text_test.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/session_ground_test.h"

namespace engine::core {

class SessionSettingsFixture : public SessionGroundFixture {
 public:
  SessionSettingsFixture() {
    builtin = {"Read", "Write", "Bash"};
    apiKey = "sk-settings-test-credential";
    toolNames = {"Read", "Bash"};
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(createRuntime());
    fillRecords(config_);
  }

  void TearDown() override {
    if (session != nullptr) {
      EXPECT_EQ(destroySession(), (EntryAnswer{0, ""}));
    }
    if (runtime != nullptr) {
      EXPECT_EQ(destroyRuntime(), (EntryAnswer{0, ""}));
    }
  }

  // Gives the open Session a budget small enough to reach: every limit below the total, the Run
  // reserve 1,200 bytes. The total is the test's to set.
  CheckpointBudget& smallBudget() {
    CheckpointBudget& budget = session->checkpoint.budget;
    budget.budgetThreshold = 300;
    budget.maxMessageBytes = budget.maxTurnBytes = budget.toolReserve = budget.engineToolReserve = 500;
    budget.turnReserve = 1000;
    budget.reservationOverhead = 100;
    budget.finalReserve = 100;
    return budget;
  }

  // Opens the fixture's Session.
  EntryAnswer open() {
    return answerOf([&](AbiBuffer* e) { return abi->session->createSession(runtime, &config_, &callbacks, &session, e); });
  }
  EntryAnswer destroySession() {
    EntryAnswer a = answerOf([&](AbiBuffer* e) { return abi->session->destroySession(session, e); });
    if (a.status == 0) session = nullptr;
    return a;
  }
  EntryAnswer destroyRuntime() {
    EntryAnswer a = answerOf([&](AbiBuffer* e) { return abi->runtime->destroyRuntime(runtime, e); });
    if (a.status == 0) runtime = nullptr;
    return a;
  }

  Session* session = nullptr;
  SessionConfig config_{};
};

}  // namespace engine::core
