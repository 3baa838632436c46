# The workbench e2e tests of the "families-..." scenarios (scenarios_families.cpp): each provider
# family other than messages, as a custom provider on the session's fake provider.
foreach(family chat responses gemini)
  # A stream cut without the family's end event fails the Run with the words, keeps the partial
  # text shown as cut, and keeps it out of the task's next request.
  orvane_workbench_e2e(families_${family}_cut_e2e families_${family}.json families-${family}-cut)
  # A Bash call in the family's form runs, its row shows, and its result goes back in that form.
  orvane_workbench_e2e(families_${family}_tool_e2e families_${family}.json families-${family}-tool)
  # A PNG and a text file reach the model in the family's form: its image part, the text inline.
  orvane_workbench_e2e(families_${family}_attach_e2e families_${family}.json families-${family}-attach)
endforeach()

# The built-in chat completions provider, its base URL edited to the fake provider: the cut
# stream and the tool call as above.
orvane_workbench_e2e(families_deepseek_cut_e2e families_chat.json families-deepseek-cut)
orvane_workbench_e2e(families_deepseek_tool_e2e families_chat.json families-deepseek-tool)
