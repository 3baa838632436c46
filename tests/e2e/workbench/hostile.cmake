# The workbench e2e tests of the "hostile-..." scenarios (scenarios_hostile.cpp).
