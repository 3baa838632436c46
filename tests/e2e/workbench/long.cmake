# The workbench e2e tests of the "long-..." scenarios (scenarios_long.cpp).
