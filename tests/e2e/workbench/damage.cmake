# The workbench e2e tests of the "damage-..." scenarios (scenarios_damage.cpp).

# One bit of a task's frame flipped between two runs: the next start names the task on the page
# and keeps the damaged file's bytes aside before anything writes over them.
orvane_workbench_e2e(workbench_damage_frame_e2e workbench.json damage-make !damage-break damage-check)

# Temporaries left by writes killed before their rename, beside every store, and a kill right
# after a save: the next start leaves no temporary, and a link under such a name stays untouched.
orvane_workbench_e2e(workbench_damage_kill_e2e workbench.json damage-make !damage-kill-write damage-swept)

# A folder in the place of the scheduled-task file: new tasks are held back with that store's
# reason, the page names the store and leads to its recovery, which refuses and says why.
orvane_workbench_e2e(workbench_damage_scheduled_e2e workbench.json damage-make !damage-scheduled-break
                     damage-scheduled-check)
