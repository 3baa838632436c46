# The workbench e2e tests of the "long-..." scenarios (scenarios_long.cpp).

# A task goes on after a restart, after a kill -9 in the middle of a Run and after the window
# closed in the middle of one: each time its next prompt's request carries the earlier turns.
orvane_workbench_e2e(workbench_long_continue_e2e long_continue.json
                     long-continue-two long-continue-third !long-continue-kill long-continue-after-kill
                     long-continue-after-close)

# Fifty tasks of one prompt, one command (full access) and an answer fit the state, in one run and
# after a restart; a 51st is refused with the words of what frees room and leaves no task.
orvane_workbench_e2e(workbench_long_fifty_e2e long_fifty.json long-fifty-make long-fifty-restart long-fifty-after)

# Twenty Bash calls in one task leave no zombie child of the application.
orvane_workbench_e2e(workbench_long_zombies_e2e long_zombies.json long-zombies)

# A Run the provider fails with 500, one whose stream is cut and one it never answers say why on
# the page and in the snapshot, and still after a restart; two attempts in all and a 5 s head
# idle limit keep the retries short.
orvane_workbench_e2e(workbench_long_failure_e2e long_failure.json long-failure long-failure-again)
set_tests_properties(workbench_long_failure_e2e PROPERTIES
                     ENVIRONMENT "ZOZIRI_CODE_MAX_RETRIES=2;QUARNIKS_STREAM_IDLE_TIMEOUT_MS=5000")
