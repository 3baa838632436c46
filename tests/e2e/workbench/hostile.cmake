# The workbench e2e tests of the "hostile-..." scenarios (scenarios_hostile.cpp).
# Grep over a workspace holding a file whose name is not UTF-8: the Run completes and the page
# shows the name with U+FFFD for the byte that is not UTF-8.
orvane_workbench_e2e(workbench_hostile_grep_latin_name_e2e hostile.json hostile-grep-latin-name)
# Glob over that name and one holding a line feed: the Run completes, each file one entry.
orvane_workbench_e2e(workbench_hostile_glob_names_e2e hostile.json hostile-glob-names)
# A page script's flood of 5,000 snapshot requests with hostile payloads behind them (raw NUL,
# lone surrogates, -0, 1e999): every request is answered, the hostile ones refused with a reason.
orvane_workbench_e2e(workbench_hostile_flood_snapshots_e2e hostile.json hostile-flood-snapshots)
# A workspace settings file denying "bash(rm:*)", "NoSuchTool" and "Bash(rm:*)": the task opens,
# rm is still denied, and the application's log names the two skipped rules with the file.
orvane_workbench_e2e(workbench_hostile_rules_no_tool_e2e hostile_rules.json hostile-rules-no-tool)
