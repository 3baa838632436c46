# The workbench e2e tests of the "own-..." scenarios (scenarios_own.cpp).

# Attached files: a send the model cannot take (a PNG to a model without image input) is refused
# before anything goes out, keeping the message and the chips; a text file reaches the model
# inline, a binary one as its note, and the sent message shows its chips, after a restart too.
orvane_workbench_e2e(own_attach_image_refused_e2e own_attach.json own-attach-image-refused)
# A PNG the engine refuses for a model the settings say nothing of images about: the task goes on.
orvane_workbench_e2e(own_attach_image_engine_e2e own_attach.json own-attach-image-engine)
orvane_workbench_e2e(own_attach_text_inline_e2e own_attach.json own-attach-text-inline own-attach-text-restart)
# A custom messages provider that takes its key only in "x-api-key": its test passes and a task's
# Run completes, sending the key in that header as the test did.
orvane_workbench_e2e(own_header_key_only_e2e own_header.json own-header-key-only)

# A new task runs on any ready model: a built-in provider's (its base URL on a local server) and a
# second custom provider's, each answered by its own provider.
orvane_workbench_e2e(own_models_any_provider_e2e own_models.json own-models-any-provider)
# "Replace key" keeps the provider's model and the default; after a passing test a new task's Run
# sends the new key; a provider that refuses a key fails its test with the status in words.
orvane_workbench_e2e(own_keys_rotate_e2e own_models.json own-keys-rotate)
# "Replace key", then a restart before the test with it: the provider, its model and the default
# are still there, and a passing test makes the default serve a new task with the new key.
orvane_workbench_e2e(own_keys_rotate_restart_e2e own_models.json own-keys-rotate-replaced own-keys-rotate-restarted)
# A task on a second custom provider, then a restart: its next message runs against that provider.
orvane_workbench_e2e(own_models_restart_e2e own_models.json own-models-restart-bound own-models-restart-resumed)
# A built-in provider's settings saved unchanged on the Models page keep its endpoint: the card
# offers its base URL, the provider stays ready, "models.json" is not rewritten, and a new task
# on its model still reaches it at the same request path.
orvane_workbench_e2e(own_models_builtin_save_unchanged_e2e own_models.json own-models-builtin-save-unchanged)
# A "models.json" edited by hand to switch a provider off and take its models out: the models
# page shows it switched off, a model added on its card is written under it and its Test is
# refused in words; switched on by hand, the model tested serves a new task.
orvane_workbench_e2e(own_models_switched_off_e2e own_models.json own-models-off-seed own-models-off-add own-models-off-on)
