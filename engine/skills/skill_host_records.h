/* The records a host passes to the skill entries of the engine's entry table: the catalog query,
 * one host-named skill source, the Skill policy, and the text slice and output buffer they use.
 *
 * Plain C11 (the host may be written in C); every layout is fixed and asserted below: natural
 * alignment, little-endian, 64-bit pointers. Each record opens with struct_size, which must equal
 * the record's size, and a 32-bit word that must be 0 (the source record's second word is its
 * scope kind instead), and ends with reserved words that must be 0. A text is a UTF-8 slice: a
 * length of 0 ignores the pointer; a non-zero length with a null pointer is invalid. The engine
 * reads these records during the call and keeps nothing that points into them.
 */
#ifndef ORVANE_ENGINE_SKILLS_SKILL_HOST_RECORDS_H
#define ORVANE_ENGINE_SKILLS_SKILL_HOST_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A UTF-8 text the host lends for one call; not NUL-terminated. */
typedef struct AbiText {
  const uint8_t* bytes;
  uint64_t length;
} AbiText;

/* Bytes the engine hands out: allocated with malloc, owned by the host from then on and given
 * back with free. An empty output has length 0 and is never freed. */
typedef struct AbiBuffer {
  uint8_t* bytes;
  uint64_t length;
} AbiBuffer;

enum {
  SKILL_CATALOG_QUERY_V1_SIZE = 80,
  SKILL_CATALOG_SOURCE_V1_SIZE = 64,
  SKILL_POLICY_V1_SIZE = 56,
  SKILL_SOURCE_SCOPE_USER = 1,
  SKILL_SOURCE_SCOPE_WORKSPACE = 2
};

/* One skill root the host adds to a query. */
typedef struct SkillCatalogSourceV1 {
  uint32_t struct_size; /* 64 */
  uint32_t scope_kind;  /* SKILL_SOURCE_SCOPE_USER or SKILL_SOURCE_SCOPE_WORKSPACE */
  AbiText path;         /* an absolute directory, 1 byte to 1 MiB */
  AbiText source_id;    /* 1 to 128 bytes of ASCII letters, digits, "-", ".", "_", ":" */
  uint64_t reserved[3];
} SkillCatalogSourceV1;

/* The question "which skills does this workspace have". */
typedef struct SkillCatalogQueryV1 {
  uint32_t struct_size; /* 80 */
  uint32_t reserved0;
  AbiText workspace_root;      /* required, at most 1 MiB */
  AbiText home;                /* empty: the workspace root; at most 1 MiB */
  AbiText host_revision_token; /* opaque, folded into the catalog revision; at most 1 MiB */
  const SkillCatalogSourceV1* sources; /* may be null when source_count is 0 */
  uint64_t source_count;               /* at most 64 */
  uint64_t reserved1;
} SkillCatalogQueryV1;

/* The skills a Session may run: an allow-list of skill_id texts of 64 bytes each. */
typedef struct SkillPolicyV1 {
  uint32_t struct_size; /* 56 */
  uint32_t reserved0;
  const AbiText* entries; /* may be null when entry_count is 0 */
  uint64_t entry_count;   /* at most 1,024 */
  uint64_t reserved1[4];
} SkillPolicyV1;

#ifdef __cplusplus
#define ORVANE_SKILL_RECORD_ASSERT static_assert
#else
#define ORVANE_SKILL_RECORD_ASSERT _Static_assert
#endif

ORVANE_SKILL_RECORD_ASSERT(sizeof(void*) == 8, "the host records assume 64-bit pointers");
ORVANE_SKILL_RECORD_ASSERT(sizeof(AbiText) == 16 && offsetof(AbiText, length) == 8, "AbiText layout");
ORVANE_SKILL_RECORD_ASSERT(sizeof(AbiBuffer) == 16 && offsetof(AbiBuffer, length) == 8, "AbiBuffer layout");
ORVANE_SKILL_RECORD_ASSERT(sizeof(SkillCatalogSourceV1) == 64, "SkillCatalogSourceV1 is 64 bytes");
ORVANE_SKILL_RECORD_ASSERT(offsetof(SkillCatalogSourceV1, scope_kind) == 4 &&
                               offsetof(SkillCatalogSourceV1, path) == 8 &&
                               offsetof(SkillCatalogSourceV1, source_id) == 24 &&
                               offsetof(SkillCatalogSourceV1, reserved) == 40,
                           "SkillCatalogSourceV1 layout");
ORVANE_SKILL_RECORD_ASSERT(sizeof(SkillCatalogQueryV1) == 80, "SkillCatalogQueryV1 is 80 bytes");
ORVANE_SKILL_RECORD_ASSERT(offsetof(SkillCatalogQueryV1, workspace_root) == 8 &&
                               offsetof(SkillCatalogQueryV1, home) == 24 &&
                               offsetof(SkillCatalogQueryV1, host_revision_token) == 40 &&
                               offsetof(SkillCatalogQueryV1, sources) == 56 &&
                               offsetof(SkillCatalogQueryV1, source_count) == 64 &&
                               offsetof(SkillCatalogQueryV1, reserved1) == 72,
                           "SkillCatalogQueryV1 layout");
ORVANE_SKILL_RECORD_ASSERT(sizeof(SkillPolicyV1) == 56, "SkillPolicyV1 is 56 bytes");
ORVANE_SKILL_RECORD_ASSERT(offsetof(SkillPolicyV1, entries) == 8 && offsetof(SkillPolicyV1, entry_count) == 16 &&
                               offsetof(SkillPolicyV1, reserved1) == 24,
                           "SkillPolicyV1 layout");

#undef ORVANE_SKILL_RECORD_ASSERT

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_ENGINE_SKILLS_SKILL_HOST_RECORDS_H */
