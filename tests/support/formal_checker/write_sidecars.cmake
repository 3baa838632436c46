# Writes the fake checker's two sidecar files beside it: "<checker>.provenance.json", naming the
# binary's real size and SHA-256, and "<checker>.build-receipt.json", binding that document and
# the binary by digest. Run after every link: cmake -DCHECKER=<path> -DHOST_ARCH=<arch> -P ...
file(SIZE "${CHECKER}" bytes)
file(SHA256 "${CHECKER}" binary)
string(REPEAT "a" 64 kernel)
string(REPEAT "b" 64 memory)
string(REPEAT "c" 64 artifact)
string(REPEAT "d" 64 main)
string(REPEAT "e" 64 axioms)
set(provenance "{\"schema_version\":\"quarniks-formal-artifact-v4\",\"checker_version\":\"quarniks-formal-kernel-v2\",\"request_schema\":\"quarniks-formal-request-v1\",\"memory_request_schema\":\"quarniks-memory-migration-request-v1\",\"artifact_request_schema\":\"quarniks-artifact-verification-request-v1\",\"verdict_schema\":\"quarniks-formal-verdict-v2\",\"binary_bytes\":${bytes},\"binary_sha256\":\"${binary}\",\"kernel_source_sha256\":\"${kernel}\",\"memory_kernel_source_sha256\":\"${memory}\",\"artifact_kernel_source_sha256\":\"${artifact}\",\"main_source_sha256\":\"${main}\",\"axiom_audit_source_sha256\":\"${axioms}\",\"axiom_policy\":\"propext,Quot.sound\",\"axiom_audit\":\"passed\",\"native_smoke\":\"passed\",\"host_os\":\"Linux\",\"host_arch\":\"${HOST_ARCH}\",\"linker\":\"ld\",\"lean_version\":\"test build\"}\n")
file(WRITE "${CHECKER}.provenance.json" "${provenance}")
file(SHA256 "${CHECKER}.provenance.json" manifest)
file(WRITE "${CHECKER}.build-receipt.json" "{\"schema_version\":\"quarniks-formal-build-receipt-v1\",\"binary_sha256\":\"${binary}\",\"artifact_manifest_sha256\":\"${manifest}\",\"built_at_utc\":\"2026-01-02T03:04:05Z\"}\n")
