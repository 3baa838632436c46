# The workbench e2e tests of the "security-..." scenarios (scenarios_security.cpp).
# Secrets echoed by the model: masked in the page, the snapshot and every file of the state
# root, also after a restart, where the task goes on from its masked checkpoint.
orvane_workbench_e2e(workbench_security_secrets_e2e security.json security-secrets security-secrets-restart)
# A bridge request over 1 MiB is rejected, and the composer says why.
orvane_workbench_e2e(workbench_security_oversized_e2e security.json security-oversized-send)
# Hostile answers: 10,000 nested quotes and list items, and a 5 MB answer.
orvane_workbench_e2e(workbench_security_answers_e2e security.json security-deep-markdown security-large-answer)
