# The workbench e2e tests of the "brought-..." scenarios (scenarios_brought.cpp).
# The workspace's and the user's agent settings files: the PreToolUse hook blocks "rm" and both
# deny rules hold, in a new task, in the same task restored after a restart, and in a scheduled Run.
orvane_workbench_e2e(brought_settings_e2e brought_settings.json brought-settings-new brought-settings-restart)
# Three MCP servers, two of them broken (one exits 1, one lists 20,000 tools): the good one stays
# usable for new tasks, each broken one says why, and a fourth added while they run is applied.
orvane_workbench_e2e(brought_mcp_broken_e2e workbench.json brought-mcp-broken)
# "Allow for the session" on an MCP tool's request covers the next calls of the same tool with the
# same arguments in that task (the call's row names the tool and its server), also after the restart restored its session; a task made at start,
# before the MCP server is back, gets the server's tools in its Run.
orvane_workbench_e2e(brought_allow_e2e brought_allow.json brought-allow-first brought-allow-restart)
# The composer calls an installed skill ("/" list, "/name arguments") as the skill invocation, and
# three bad skill packages each say which rule they broke.
orvane_workbench_e2e(brought_skill_e2e brought_skill.json brought-skill-call brought-skill-bad-zips)
# One scheduled task run twice: each run's workspace is named after the task and the run's time.
orvane_workbench_e2e(brought_schedule_e2e brought_skill.json brought-schedule-names)
# Signed in and out, a sign-in whose token exchange fails ends signed out with its failure in words.
orvane_workbench_e2e(brought_account_e2e workbench.json brought-account-relogin)
# A stdio server that never answers, added before the npm peer: the peer is contacted beside it, not
# after its time-out, and its echo tool reaches new tasks while the hanging one names its time-out.
orvane_workbench_e2e(brought_mcp_hanging_e2e workbench.json brought-mcp-hanging)
# A stdio server that never answers beside the npm peer: Apply answers and new tasks get the peer's
# tool while the hanging one is still connecting (before its time-out); a later build names it.
orvane_workbench_e2e(brought_mcp_hanging_apply_e2e workbench.json brought-mcp-hanging-apply)
# A skill folder put by hand under the home's skills folder, with HOME naming the home through a
# symbolic link and then with a trailing slash: the skills page lists it as a personal skill, a
# new task's "/" list offers it, and switching it off is kept in the enablement store.
orvane_workbench_e2e(brought_home_link_e2e workbench.json brought-home-link)
orvane_workbench_e2e(brought_home_slash_e2e workbench.json brought-home-slash)
# Signed in to an account service that lists two models: a task on the first, renamed to a long
# title and archived, takes the second from its composer's picker; the snapshot and the history
# store hold it, the page says no reason and the task's session stays open.
orvane_workbench_e2e(brought_account_archived_pick_e2e workbench.json brought-account-archived-pick)
# A skill under the home's ".zoziri/skills": its source switched on from the skills page lists it,
# switched off takes it away, and the settings file holds each choice; a file spoilt by hand is
# read at the next start, "Read again" says why it is kept out and applies it once mended, and
# "Reset" writes a fresh file with every source off.
orvane_workbench_e2e(brought_sources_e2e workbench.json brought-sources-switch brought-sources-reread brought-sources-reset)
# Signed in to an account service that lists two models, the first chosen on the Models page: a
# task on it is answered by the service, its request on the model's messages path with the
# account's access token.
orvane_workbench_e2e(brought_account_run_e2e workbench.json brought-account-run)
# Signed in on the service's first model, the service refusing the access token on the messages
# path (401, plainly and as expired): a task's Run fails once in words, never "Completed" or a
# code; the account stays signed in and the history store holds the failed Run.
orvane_workbench_e2e(brought_account_revoked_e2e workbench.json brought-account-revoked)
orvane_workbench_e2e(brought_account_expired_e2e workbench.json brought-account-expired)
# A task's Run on a custom provider's model, then its picker switched to the account's model and
# back: each Run goes to the provider chosen with that provider's credential, the first Run as it was.
orvane_workbench_e2e(brought_account_switch_e2e workbench.json brought-account-switch)
# Signed in with a short-lived access token on the service's model, the refresh refused as
# revoked: the account page shows it signed out in words, the task's Run is kept, and a new task
# is not sent to the service.
orvane_workbench_e2e(brought_account_refresh_refused_e2e workbench.json brought-account-refresh-refused)
