/* Compiled as C11 with -pedantic-errors into the skills test program, so that the host records
 * header stays plain C; the test reads the sizes back through this function. */
#include "engine/skills/skill_host_records.h"

uint64_t skillHostRecordSizesFromC(void);

uint64_t skillHostRecordSizesFromC(void) {
  SkillCatalogQueryV1 query = {0};
  query.struct_size = SKILL_CATALOG_QUERY_V1_SIZE;
  return (uint64_t)sizeof(SkillCatalogQueryV1) * 1000000u + (uint64_t)sizeof(SkillCatalogSourceV1) * 1000u +
         (uint64_t)sizeof(SkillPolicyV1) + (uint64_t)(query.struct_size - SKILL_CATALOG_QUERY_V1_SIZE);
}
