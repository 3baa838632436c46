# The workbench e2e tests of the "own-..." scenarios (scenarios_own.cpp).
