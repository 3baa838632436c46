# The workbench e2e tests of the "outcomes-..." scenarios (scenarios_outcomes.cpp).
