# The workbench e2e tests of the "outcomes-..." scenarios (scenarios_outcomes.cpp).

# A stream that ends without its end event fails the Run with the words, keeps the partial text
# on the page marked as cut, and keeps it out of the task's next request.
orvane_workbench_e2e(workbench_outcomes_cut_e2e outcomes_cut.json outcomes-cut-answer)

# ---- "outcomes-tool-..." and "outcomes-answer-..." ----
# Writes of 60 KB, 300 KB and 1 MB: each Run completes with its Write and file change recorded,
# the history refuses no record, and after a restart the three Writes are still there.
orvane_workbench_e2e(workbench_outcomes_tool_large_write_e2e outcomes_large.json
                     outcomes-tool-large-write outcomes-tool-large-write-after)
# Answers of 600 KB in one delta and of 1 MB are cut with the mark; a delta with invalid UTF-8
# gets U+FFFD in place of the bad bytes; the Runs complete.
orvane_workbench_e2e(workbench_outcomes_answer_large_e2e outcomes_large.json outcomes-answer-large)
orvane_workbench_e2e(workbench_outcomes_answer_broken_bytes_e2e outcomes_large.json outcomes-answer-broken-bytes)
# Long answers until the state's byte budget is nearly full: each Run completes, the answer that
# no longer fits is cut to what fits with the mark, the page says the task history is full and
# how to free room, and deleting tasks through the page frees it.
orvane_workbench_e2e(workbench_outcomes_answer_full_history_e2e outcomes_large.json outcomes-answer-full-history)

# SIGTERM while an answer streams closes the application as its window's close does: after a
# restart the Run reads interrupted with the streamed text kept, and the task takes a next prompt.
orvane_workbench_e2e(workbench_outcomes_signal_e2e outcomes_signal.json outcomes-signal-term outcomes-signal-after)
