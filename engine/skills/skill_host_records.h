/* The records a host passes to the skill entries of the engine's entry table (the catalog query,
 * one host-named skill source, the Skill policy, and the text slice and output buffer they use)
 * are part of the entry table's C header; the skill code reads them from there. The header is
 * plain C and links nothing, so including it from here does not make this library depend on the
 * facade above it.
 */
#ifndef ORVANE_ENGINE_SKILLS_SKILL_HOST_RECORDS_H
#define ORVANE_ENGINE_SKILLS_SKILL_HOST_RECORDS_H

#include "engine/core/duvadavaz_abi.h"

#endif /* ORVANE_ENGINE_SKILLS_SKILL_HOST_RECORDS_H */
