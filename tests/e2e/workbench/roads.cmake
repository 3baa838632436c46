# The workbench e2e tests of the "roads-..." scenarios (scenarios_roads.cpp).

# Three stdio MCP servers at once (two that work, with a tool of the same name, and a command
# that answers no protocol): each card says its state in words, one Run calls a tool of each and
# gets each working server's answer and the broken one's failure in words; after a restart too.
orvane_workbench_e2e(roads_mcp_three_e2e roads.json roads-mcp-three roads-mcp-three-again)
# Two stdio MCP servers, one of which never answers the newer discovery: new tasks one after the
# other start with the working server's tool, or a refused Send says why; after a restart too.
orvane_workbench_e2e(roads_mcp_silent_e2e roads.json roads-mcp-silent roads-mcp-silent-again)
# One step writes a large text file, a binary file and a file that loses its last line feed, and
# deletes a file: the page's change view shows each as it is, the files on disk hold what was
# written, and after a restart the stored record and the page show the same.
orvane_workbench_e2e(roads_diff_e2e roads.json roads-diff-write roads-diff-restart)
# Three workspaces with a task each; the second one's folder renamed between two starts: the page
# says so, the other two workspaces' tasks open and run, and once the folder is back its task
# opens with its conversation and runs.
orvane_workbench_e2e(roads_workspaces_e2e roads.json roads-ws-make roads-ws-gone roads-ws-back)
