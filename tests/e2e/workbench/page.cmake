# The workbench e2e tests of the "page-..." scenarios (scenarios_page.cpp).
