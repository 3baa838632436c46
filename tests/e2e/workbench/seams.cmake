# The workbench e2e tests of the "seams-..." scenarios (scenarios_seams.cpp).

# A stdio MCP server's selected tool in every Run (two Runs of one task, a new task's), and its
# card when only degraded.
orvane_workbench_e2e(workbench_seams_mcp_e2e seams_mcp.json seams-mcp-runs)
# Tool calls the Run did not offer answered to the model as tool errors; the task stays usable.
orvane_workbench_e2e(workbench_seams_mcp_refused_e2e seams_mcp.json seams-mcp-not-offered)
# A skill installed on the skills page reaches the model's request, and its Skill call the body.
orvane_workbench_e2e(workbench_seams_skill_e2e seams_skill.json seams-skill-run)
# Two files picked in the real open dialog (one with a line feed in its name) reach the Run's
# request.
orvane_workbench_e2e(workbench_seams_attach_e2e seams_attach.json seams-attach-dialog)
# The page stages by path only what was really dropped on the window, once.
orvane_workbench_e2e(workbench_seams_drop_e2e seams_attach.json seams-attach-drop)
# A provider address without the protocol's path is refused with its own reason, keeping the key.
orvane_workbench_e2e(workbench_seams_provider_e2e seams_attach.json seams-provider-base-url)
# A task restored from its checkpoint after a restart keeps the MCP tools: its next Run offers
# the selected tool and the model's call of it gets the server's answer.
orvane_workbench_e2e(workbench_seams_restore_mcp_e2e seams_restore.json seams-restore-mcp-call seams-restore-mcp-continue)
