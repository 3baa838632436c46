// The teammate's protocol messages on real mailbox files: the idle notification's text, the
// shutdown rule, marking consumed messages read by position, and the capped output of its runs.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/teams/mailbox.h"
#include "engine/tools/teams/teammate_protocol.h"
#include "engine/tools/teams/teammate_runner.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::teams {
namespace {

// Both ids are well formed, 24 lower-case hex digits, and they differ, so a mix-up of session and
// lease shows in the results.
constexpr std::string_view kLead = "0123456789abcdef01234567";
constexpr std::string_view kLease = "00000000000000aa00000001";

// The identity holds views only, so an inbox path passed in must outlive it. The empty default
// suits the tests that just format text.
TeammateIdentity identity(std::string_view leadInbox = {}) {
  return TeammateIdentity{.name = "worker",
                          .agentId = "worker@alpha-team",
                          .color = std::nullopt,
                          .leadSessionId = kLead,
                          .leaseId = kLease,
                          .leadInboxPath = leadInbox};
}

// The texts are compared whole, which pins the key order and the compact form as well as the
// reasons left out.
TEST(TeammateProtocol, TheIdleNotificationEndsAfterItsLastGivenReason) {
  const std::string head = R"({"type":"idle_notification","from":"worker","session_id":"0123456789abcdef01234567",)"
                           R"("lease_id":"00000000000000aa00000001","timestamp":"1970-01-01T00:00:00.000Z",)";
  EXPECT_EQ(formatIdleNotification(identity(), "1970-01-01T00:00:00.000Z", "available", std::nullopt, std::nullopt),
            head + R"("idleReason":"available"})");
  // A failure reason without a stop reason: each optional member is written or left out on its
  // own.
  EXPECT_EQ(formatIdleNotification(identity(), "1970-01-01T00:00:00.000Z", "failed", std::nullopt, "OutOfMemory"),
            head + R"("idleReason":"failed","failureReason":"OutOfMemory"})");
  EXPECT_EQ(formatIdleNotification(identity(), "1970-01-01T00:00:00.000Z", "failed", "api_error", std::nullopt),
            head + R"("idleReason":"failed","stopReason":"api_error"})");
}

TEST(TeammateProtocol, WritingTheIdleNotificationStampsTheTeammatesIdentity) {
  testing_support::TempDir dir;
  const std::string lead = dir.file("inboxes/team-lead.json");
  ASSERT_TRUE(writeIdleNotification(identity(lead), "available").has_value());
  auto mail = parseMailboxMessages(lead);
  ASSERT_TRUE(mail.has_value());
  ASSERT_EQ(mail->size(), 1u);
  const MailboxMessage& message = (*mail)[0];
  EXPECT_EQ(message.from, "worker");
  EXPECT_EQ(message.sessionId, std::string(kLead));
  EXPECT_EQ(message.leaseId, std::string(kLease));
  EXPECT_FALSE(message.summary.has_value());
  // The value is the current time, so only its length is checked: a form like
  // 1970-01-01T00:00:00.000Z has 24 characters.
  EXPECT_EQ(message.timestamp.size(), 24u);
  // The first quote and comma close the timestamp, so this also proves that the idle reason comes
  // straight after it and that no other reason follows.
  EXPECT_THAT(message.text, ::testing::EndsWith(R"(","idleReason":"available"})"));
}

TEST(TeammateProtocol, OnlyTheLeadSessionItselfMayShutATeammateDown) {
  struct Case {
    std::string_view name;
    std::string_view from;
    std::optional<std::string> session;
    std::optional<std::string> lease;
    bool genuine;
  };
  // The first row is the genuine request and the others spoil its sender or its ids. The lease in
  // "another lease" is well formed, so only the comparison with the lead session refuses it.
  // "Team-Lead" shows that the sender is compared with case, unlike the reserved-name check of a
  // process spawn.
  const Case cases[] = {
      {"the lead", "team-lead", std::string(kLead), std::string(kLead), true},
      {"another lease", "team-lead", std::string(kLead), std::string(kLease), false},
      {"23 characters", "team-lead", std::string(kLead), std::string(kLead.substr(0, 23)), false},
      {"upper-case hex", "team-lead", std::string(kLead), "0123456789ABCDEF01234567", false},
      {"no lease", "team-lead", std::string(kLead), std::nullopt, false},
      {"no ids", "team-lead", std::nullopt, std::nullopt, false},
      {"a teammate", "worker", std::string(kLead), std::string(kLead), false},
      {"Team-Lead", "Team-Lead", std::string(kLead), std::string(kLead), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailboxMessage message;
    message.from = std::string(c.from);
    // The text plays no part in the verdict; telling the message type is left to the caller.
    message.text = R"({"type":"shutdown_request"})";
    message.sessionId = c.session;
    message.leaseId = c.lease;
    EXPECT_EQ(isGenuineShutdownRequest(message, kLead), c.genuine);
  }
}

TEST(TeammateProtocol, TheApprovalCopiesTheRequestIdByteForByte) {
  EXPECT_EQ(firstRequestId(R"({"type":"shutdown_request","request_id":"a\"b\u00e9"})"), R"(a\"b\u00e9)");
  EXPECT_EQ(firstRequestId(R"({"type":"shutdown_request"})"), "");
  EXPECT_EQ(formatShutdownApproval(identity(), R"(a\"b)"),
            R"({"type":"shutdown_approved","from":"worker","request_id":"a\"b",)"
            R"("session_id":"0123456789abcdef01234567","lease_id":"00000000000000aa00000001"})");
}

// The twins at 0 and 2 agree in all five compared fields, so nothing but the recorded position can
// tell which one was consumed.
TEST(TeammateProtocol, MarkingReadFindsTheConsumedMessageAtItsPosition) {
  testing_support::TempDir dir;
  const std::string inbox = dir.file("worker.json");
  MailboxMessage twin;
  twin.from = "team-lead";
  twin.text = "same";
  twin.timestamp = "2026-01-01T00:00:00.000Z";
  twin.sessionId = std::string(kLead);
  twin.leaseId = std::string(kLead);
  MailboxMessage other = twin;
  other.text = "other";
  MailboxList file{twin, other, twin};
  // The copy taken from file[2] below carries position 2 because of this loop.
  for (std::size_t i = 0; i < file.size(); ++i) file[i].position = i;
  ASSERT_TRUE(writeMailboxMessages(inbox, file).has_value());

  // The second twin was consumed: it, not the first, is marked.
  MailboxList consumed{file[2]};
  ASSERT_TRUE(markInboxMessagesRead(inbox, consumed).has_value());
  auto after = parseMailboxMessages(inbox);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE((*after)[0].read);
  EXPECT_FALSE((*after)[1].read);
  EXPECT_TRUE((*after)[2].read);

  // A position that no longer holds the message falls back to the first unread match.
  consumed[0].position = 1;
  // Position 1 holds "other", so the comparison there fails and the scan starts from the front. It
  // stops at index 0, which the first call left unread.
  ASSERT_TRUE(markInboxMessagesRead(inbox, consumed).has_value());
  after = parseMailboxMessages(inbox);
  EXPECT_TRUE((*after)[0].read);
  EXPECT_FALSE((*after)[1].read);
}

TEST(TeammateOutput, AStreamPastTheCapKeepsWholeCharactersAndIsMarkedTruncated) {
  TeammateRecord record;
  // The chunks go to one record, so a byte held back from one call has to survive until the next.
  const auto chunk = [&](std::string_view text) {
    teammateOutputSink(&record, run::RunTag{}, run::RunStatusNotice::text(text));
  };
  // A chunk that ends inside "é" holds the start back until its rest comes.
  chunk(std::string(kTeammateOutputCap - 3, 'a') + "\xC3");
  // The lone lead byte 0xC3 is neither stored nor counted yet.
  EXPECT_EQ(record.output.size(), kTeammateOutputCap - 3);
  chunk("\xA9" "bcdef");
  EXPECT_TRUE(record.outputTruncated);
  // The cap minus 3 letters, the two bytes of "é" and the "b" fill the buffer exactly; "cdef" no
  // longer fits, which sets the flag.
  EXPECT_EQ(record.output.size(), kTeammateOutputCap);
  EXPECT_EQ(record.output.substr(kTeammateOutputCap - 3), "\xC3\xA9" "b");
  chunk("more");
  EXPECT_EQ(record.output.size(), kTeammateOutputCap);

  TeammateRecord cut;
  // One byte of room is left but "é" needs two, so the character is dropped whole and the output
  // ends one byte short of the cap.
  teammateOutputSink(&cut, run::RunTag{}, run::RunStatusNotice::text(std::string(kTeammateOutputCap - 1, 'a') + "\xC3\xA9"));
  EXPECT_TRUE(cut.outputTruncated);
  EXPECT_EQ(cut.output.size(), kTeammateOutputCap - 1);  // never half a character
}

// Filling the buffer exactly loses nothing, so the flag must stay clear until later text is turned
// away. Setting it as soon as the size reaches the cap would report a complete output as cut.
TEST(TeammateOutput, TextAfterAFullBufferMarksItTruncated) {
  TeammateRecord record;
  teammateOutputSink(&record, run::RunTag{}, run::RunStatusNotice::text(std::string(kTeammateOutputCap, 'a')));
  EXPECT_FALSE(record.outputTruncated);
  teammateOutputSink(&record, run::RunTag{}, run::RunStatusNotice::text("more"));
  EXPECT_TRUE(record.outputTruncated);
  EXPECT_EQ(record.output.size(), kTeammateOutputCap);
}

}  // namespace
}  // namespace engine::tools::teams
