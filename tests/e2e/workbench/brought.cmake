# The workbench e2e tests of the "brought-..." scenarios (scenarios_brought.cpp).
