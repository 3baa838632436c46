# The workbench e2e tests of the "keys-..." scenarios (scenarios_keys.cpp).
