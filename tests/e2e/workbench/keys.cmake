# The workbench e2e tests of the "keys-..." scenarios (scenarios_keys.cpp).

# A whole task by keys only: a new task, its prompt typed and sent, its permission request
# answered from the card that took the focus, the message box in focus again, then back to it.
orvane_workbench_e2e(keys_whole_task_e2e workbench.json keys-whole-task)
# A draft typed and left unsent is there again after a restart, kept in the page's storage in
# the application's state folder.
orvane_workbench_e2e(keys_draft_kept_e2e workbench.json keys-draft-typed keys-draft-kept)
