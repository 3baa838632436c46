# The workbench e2e tests of the "turn-..." scenarios (scenarios_turn.cpp).

# A Run whose 800 KB answer streams in 800 pieces, so that each snapshot is several chunks long
# and the revision moves while the page reads one: the page never goes back to an older revision,
# shows the whole answer and its outcome, and reaches the native side's revision once it is done.
orvane_workbench_e2e(turn_latest_state_e2e turn.json turn-latest-state)
