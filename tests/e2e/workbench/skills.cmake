# The workbench e2e tests of the "skills-..." scenarios (scenarios_skills.cpp).

# A package chosen in the file dialog, previewed and installed; changed on disk and reimported from
# the skill's card: the next task's "/" call sends the new body and never the old one.
orvane_workbench_e2e(skills_reimport_e2e brought_skill.json skills-reimport)
# An install into a skills folder that cannot be written says so in a sentence and leaves nothing;
# done again once the folder is writable, it goes through.
orvane_workbench_e2e(skills_install_fails_e2e brought_skill.json skills-install-fails)
# A SKILL.md one byte past its bound is refused in a sentence naming it and leaves nothing; a
# package odd but valid (the longest name, a description beyond ASCII near its bound, a SKILL.md of
# exactly its bound, nested folders named beyond ASCII) is previewed and installed whole, and its
# body reaches the model.
orvane_workbench_e2e(skills_odd_e2e brought_skill.json skills-odd)
# A skill uninstalled from its card is gone from the page, the skills folder, the "/" list and the
# request, the personal catalog reads ready again, and one switched off stays off; after a restart
# too.
orvane_workbench_e2e(skills_uninstall_e2e brought_skill.json skills-uninstall skills-uninstall-again)
