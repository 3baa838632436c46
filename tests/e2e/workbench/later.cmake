# The workbench e2e tests of the "later-..." scenarios (scenarios_later.cpp).
