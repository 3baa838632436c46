// The Cron tools: CronCreate, CronDelete and CronList keep prompts that the model schedules for
// later in the Session, in the Session's CronJobStore.
//
// - A job is scheduled by a five-field cron expression ("M H DoM Mon DoW", UTC) or by a one-shot
//   delay in seconds; the tools compute its first fire time and nothing more. Delivering a due
//   prompt and advancing a recurring job belong to the store's owner (the Session).
// - Times are whole Unix seconds in UTC from the store's clock, the system clock unless a test
//   sets another.
// - Field grammar: "*"; "*/N" (N not 0: values divisible by N); a comma list of numbers and
//   ranges "A-B" (both ends included). Empty items are skipped and an item that does not parse
//   never matches; there are no names, no steps on ranges and no range checks. A time matches
//   when all five fields do (day of month and day of week both).
// - The first fire time is the first whole minute after the current one, within 366 days, that
//   matches; none is the refusal {"error":"InvalidCronExpr"}, as is a field count other than
//   five. A refusal is a successful call whose text names the reason; nothing is stored.
//
// The store has its own lock, so the tools and its owner may reach it from different threads.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"

namespace engine::tools {

struct ToolContext;

struct CronJob {
  std::string cron;    // the expression as given; empty for a job given only a delay
  std::string prompt;  // the prompt to deliver
  std::int64_t nextFireUnix = 0;
  std::int64_t createdUnix = 0;
  std::string id;  // 12 lower-case hex digits
  bool recurring = true;
};

// The Session's scheduled prompts, in insertion order.
class CronJobStore {
 public:
  using Clock = std::function<std::int64_t()>;

  CronJobStore();

  // Now in whole Unix seconds (UTC).
  [[nodiscard]] std::int64_t now() const;
  void setClockForTesting(Clock clock);

  // The jobs, under the store's lock; the reference is valid while `lock` is held.
  [[nodiscard]] std::vector<CronJob>& jobsLocked() noexcept { return jobs_; }
  [[nodiscard]] std::mutex& lock() const noexcept { return lock_; }

 private:
  Clock clock_;
  mutable std::mutex lock_;
  std::vector<CronJob> jobs_;
};

inline constexpr std::int64_t kCronSearchSeconds = 31622400;  // 366 days

// Whether one cron field admits the value.
[[nodiscard]] bool cronFieldMatches(std::string_view field, std::int64_t value) noexcept;

// The first minute after the one holding `now` that the expression matches, within 366 days;
// none for a field count other than five or no match.
[[nodiscard]] std::optional<std::int64_t> nextCronFire(std::string_view expression,
                                                       std::int64_t now) noexcept;

// The handlers (text form). CronUnavailable without a store; CronCreate: MissingPrompt,
// EmptyPrompt, MissingSchedule, the unescaper's errors; CronDelete: MissingId and the
// unescaper's errors; OutOfMemory.
[[nodiscard]] std::expected<std::string, Error> cronCreateTool(ToolContext& context,
                                                               std::string_view input);
[[nodiscard]] std::expected<std::string, Error> cronDeleteTool(ToolContext& context,
                                                               std::string_view input);
[[nodiscard]] std::expected<std::string, Error> cronListTool(ToolContext& context,
                                                             std::string_view input);

}  // namespace engine::tools
