# The workbench e2e tests of the "security-..." scenarios (scenarios_security.cpp).
