# The workbench e2e tests of the "damage-..." scenarios (scenarios_damage.cpp).
