# The workbench e2e tests of the "trips-..." scenarios (scenarios_trips.cpp).

# Two tasks in two workspaces, each stopped on a permission request at once: one allowed and one
# denied from the page, each Run ends with its answer and only the allowed command runs; both
# left waiting as the window closes come back interrupted, with all they showed, and go on.
orvane_workbench_e2e(trips_pair_e2e trips.json trips-pair-answer trips-pair-restart)
# Six turns, then one the provider refuses as too long for the model: the page says why and
# offers Compact, the compaction runs and the next message carries its summary; after a restart
# the task shows the same and goes on from the summary.
orvane_workbench_e2e(trips_compact_e2e trips.json trips-compact-long trips-compact-restart)
# Dropped on a composer with a draft: a text file past the inline bound, one with no extension,
# a GIF picture and two files of one name: each comes as a chip or is refused in a sentence, the
# draft stays; four more, past the eight that can wait, are refused saying why; the model gets
# each chip's file; a draft left as the window closes is there after the restart; a PNG of
# several MB goes to the model within the bound of an image.
orvane_workbench_e2e(trips_attach_e2e trips.json trips-attach-odd trips-attach-later trips-attach-big-picture)
# A command allowed for the session in one task runs again there without asking; the same
# command in a task of another workspace still asks, and denied, does not run. Compact on that
# task of one short Run ends with nothing changed, in words, asking the model nothing.
orvane_workbench_e2e(trips_session_e2e trips.json trips-session-two trips-compact-short)
# The same long conversation whose summary request the provider fails: the compaction ends in
# words, the conversation shows all it showed, and the next message runs.
orvane_workbench_e2e(trips_compact_fail_e2e trips_summary_fails.json trips-compact-fail)
# The same conversation with a slow summary: a compaction stopped from the page ends in words,
# nothing of the conversation is lost and the next message runs with all of it; a second one
# under way as the window closes is waited for, and after the restart its summary is used.
orvane_workbench_e2e(trips_compact_stop_e2e trips_summary_slow.json trips-compact-stop trips-compact-waited)
