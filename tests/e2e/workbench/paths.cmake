# The workbench e2e tests of the "paths-..." scenarios (scenarios_paths.cpp).

# Folders chosen as workspaces that are gone, a file or unreadable by the time they are taken are
# refused in a sentence; a folder with spaces and non-ASCII letters in its name and two folders of
# one name in different places are each a workspace of their own whose task works in its folder;
# after a restart too.
orvane_workbench_e2e(paths_workspaces_e2e paths.json paths-ws-choose paths-ws-again)
# An MCP server signed in with OAuth whose access token runs out: refreshed, its tool answers; a
# refresh the server refuses says on the card that the sign-in expired, the tool's call fails in
# words, and signing in again from the card makes the next call work; after a restart the stored
# sign-in still serves a call; no token in the clear in the state files.
orvane_workbench_e2e(paths_oauth_e2e paths.json paths-oauth-refresh paths-oauth-again)
# The account's model list odd but valid (300 models, ids with spaces, quotes and non-ASCII): all
# listed, an odd one chosen as the default; refreshes that fail (a duplicate id, a 500, a refused
# key) are each said in words, and the stored list and the chosen model are kept.
orvane_workbench_e2e(paths_models_e2e paths.json paths-models-odd)
