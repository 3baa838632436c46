# The workbench e2e tests of the "capacity-..." scenarios (scenarios_capacity.cpp).

# One task driven through the composer to its sixteen Runs: the count shows before the wall, the
# sixteenth closes the composer with the words of what to do, a seventeenth from a page script is
# refused with "capacity_reached" and reaches no provider, the sixteen Runs stay, a new task goes
# on; after a restart the task is back with its sixteen Runs and the same words.
orvane_workbench_e2e(capacity_turns_e2e capacity.json capacity-turns capacity-turns-after)
