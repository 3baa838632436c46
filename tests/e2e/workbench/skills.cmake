# The workbench e2e tests of the "skills-..." scenarios (scenarios_skills.cpp).

# A package chosen in the file dialog, previewed and installed; changed on disk and reimported from
# the skill's card: the next task's "/" call sends the new body and never the old one.
orvane_workbench_e2e(skills_reimport_e2e brought_skill.json skills-reimport)
# An install into a skills folder that cannot be written says so in a sentence and leaves nothing;
# done again once the folder is writable, it goes through.
orvane_workbench_e2e(skills_install_fails_e2e brought_skill.json skills-install-fails)
