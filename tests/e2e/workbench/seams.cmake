# The workbench e2e tests of the "seams-..." scenarios (scenarios_seams.cpp).
