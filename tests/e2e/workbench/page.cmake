# The workbench e2e tests of the "page-..." scenarios (scenarios_page.cpp).

# The page's maximise button maximises and restores the GTK window (a window manager of the
# test's own answers the state requests), and the page's button follows the window's real state.
orvane_workbench_e2e(workbench_page_maximise_e2e workbench.json page-maximise)
# A window made 1100x720 comes back at 1100x720 after a restart.
orvane_workbench_e2e(workbench_page_size_e2e workbench.json page-size-set page-size-kept)
# An empty state root says to add a model; then a turn with two texts and two tool calls is drawn
# in the order it came, and a new file's diff is headed /dev/null.
orvane_workbench_e2e(workbench_page_turn_e2e page_turn.json page-first-start page-turn)
# A task waiting for an approval while the window is not focused raises one desktop notice (a
# notification server of the test's own); clicking it brings the window forward with the task open.
orvane_workbench_e2e(workbench_page_notice_e2e page_turn.json page-notice)
# A turn whose first model step makes two tool calls after its text is drawn in the order it came,
# while the page watches it and again after a restart (the order read back from the history).
orvane_workbench_e2e(workbench_page_order_e2e page_order.json page-order-watched page-order-restarted)
# A window closed maximised comes back maximised after a restart, and restoring it gives back the
# size it had before.
orvane_workbench_e2e(workbench_page_maximised_kept_e2e workbench.json page-maximised-set page-maximised-kept)
# A picture copied in another program (a PNG's bytes alone, then a picture file as a file manager
# copies it), pasted into the composer with Ctrl+V in the real web view, becomes an image
# attachment chip, not text, and Send puts the picture into the model's request; a copied folder
# is refused once with its reason, which the next keystroke takes away.
orvane_workbench_e2e(workbench_page_paste_e2e workbench.json page-paste-picture page-paste-file page-paste-refused)
