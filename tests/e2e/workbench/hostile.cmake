# The workbench e2e tests of the "hostile-..." scenarios (scenarios_hostile.cpp).
# Grep over a workspace holding a file whose name is not UTF-8: the Run completes and the page
# shows the name with U+FFFD for the byte that is not UTF-8.
orvane_workbench_e2e(workbench_hostile_grep_latin_name_e2e hostile.json hostile-grep-latin-name)
# Glob over that name and one holding a line feed: the Run completes, each file one entry.
orvane_workbench_e2e(workbench_hostile_glob_names_e2e hostile.json hostile-glob-names)
