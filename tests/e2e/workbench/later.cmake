# The workbench e2e tests of the "later-..." scenarios (scenarios_later.cpp).

# A once task due while the application was closed runs once, late, at the next start.
orvane_workbench_e2e(later_missed_once_e2e workbench.json later-missed-create later-missed-late)
# A scheduled task made "full_access" runs its task with full access: its command needs no answer.
orvane_workbench_e2e(later_full_access_e2e workbench.json later-full-access)
# A scheduled task's Run offers the MCP tool an interactive task's Run is offered.
orvane_workbench_e2e(later_scheduled_mcp_e2e workbench.json later-scheduled-mcp)
# A once task missed while the application was closed runs late once the MCP servers are up,
# and its Run is offered their tools.
orvane_workbench_e2e(later_missed_mcp_e2e workbench.json later-missed-mcp-create later-missed-mcp-late)
# A recorded session holds no byte of the provider key typed on the page, and its replay
# (without XDG_RUNTIME_DIR) verifies against the masked bytes.
orvane_workbench_e2e(later_journal_e2e workbench.json later-journal-record later-journal-check)
# An MCP server with OAuth at a plain http address is refused when it is saved, with its reason.
orvane_workbench_e2e(later_oauth_http_e2e workbench.json later-oauth-http)
# An account service with a certificate the application does not trust: refused, and said so.
orvane_workbench_e2e(later_account_untrusted_e2e workbench.json later-account-untrusted)
# The MCP OAuth consent dialog leaves the page's bridge calls answered while it is up; a run that
# ends with it up leaves no attempt behind; closing it declines; confirmed, the sign-in completes.
orvane_workbench_e2e(later_oauth_consent_e2e workbench.json later-oauth-consent-quit later-oauth-consent)
# A token the server refuses to a connection test asks for sign-in, which then starts and completes.
orvane_workbench_e2e(later_oauth_revoked_e2e workbench.json later-oauth-revoked)
