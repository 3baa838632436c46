// The engine's one error table: every engine failure is one of these values, with a fixed
// number and a fixed name. Log lines, error envelopes and stop reasons print the name; stored
// records and the host see the number, so neither may change once given.
//
// Names whose number the engine's documents fix carry that number. Names that arrive without
// one take the next free number from 900 up. Add new names here, one number per name.
#pragma once

#include <cstdint>
#include <string_view>

namespace engine {

// The table is an X-macro: the caller passes the name of a two-argument macro as X, and each row
// becomes one use of it. Rows have no separators between them, so the macro passed in must supply
// its own. The rows form one logical line: each row but the last needs its trailing backslash, and
// a // comment in a row would swallow the rows after it. Rows are not in numeric order (1150 is
// followed by 160), so search the whole table before taking a number. ENGINE_ERRORS stays defined
// after this header, so an includer can expand it again.
#define ENGINE_ERRORS(X)                 \
  X(Timeout, 28)                         \
  X(OutOfMemory, 57)                     \
  X(Overflow, 102)                       \
  X(ExpectedSecondSurrogateHalf, 105)    \
  X(InvalidUtf8, 130)                    \
  X(Aborted, 140)                        \
  X(Unavailable, 143)                    \
  X(InvalidRequest, 1140)                \
  X(Rejected, 1141)                      \
  X(MalformedResponse, 1142)             \
  X(PricedService, 1143)                 \
  X(ModelMismatch, 1144)                 \
  X(TransportFailed, 1145)               \
  X(TimedOut, 1146)                      \
  X(ServiceRejected, 1147)               \
  X(AnswerMissing, 1148)                 \
  X(AnswerTypeMismatch, 1149)            \
  X(ProbabilityInvalid, 1150)            \
  X(ArtifactTooLarge, 160)               \
  X(InvalidCharacter, 234)               \
  X(RipgrepNotFound, 240)                \
  X(PathTooLong, 247)                    \
  X(MkdirFailed, 248)                    \
  X(LockBusy, 250)                       \
  X(NoParentDir, 251)                    \
  X(NotFound, 252)                       \
  X(UnlinkFailed, 253)                   \
  X(DanglingSurrogateHalf, 257)          \
  X(UnexpectedSecondSurrogateHalf, 258)  \
  X(StatFailed, 259)                     \
  X(SpawnFailed, 284)                    \
  X(PipeFailed, 285)                     \
  X(ChildChdirFailed, 287)               \
  X(ChildExecFailed, 288)                \
  X(SpawnError, 289)                     \
  X(NoTargetPath, 409)                   \
  X(MalformedSettings, 410)              \
  X(ArtifactSpoolClosed, 413)            \
  X(UnknownTool, 392)                    \
  X(MissingRequiredField, 498)           \
  X(MissingFilePath, 933)                \
  X(MissingPath, 934)                    \
  X(MissingCommand, 935)                 \
  X(MissingPattern, 936)                 \
  X(MissingContent, 937)                 \
  X(MissingOldString, 938)               \
  X(MissingNewString, 939)               \
  X(MissingPrompt, 940)                  \
  X(MissingPromptTemplate, 941)          \
  X(MissingSubject, 942)                 \
  X(MissingDescription, 943)             \
  X(MissingTaskId, 944)                  \
  X(MissingAgentJobId, 945)              \
  X(MissingQuery, 946)                   \
  X(MissingUrl, 947)                     \
  X(MissingItems, 948)                   \
  X(MissingArtifactId, 949)              \
  X(InvalidFieldType, 950)               \
  X(InvalidEscape, 900)                  \
  X(ImageInputUnsupported, 901)          \
  X(ImageWithToolResultUnsupported, 902) \
  X(Unexpected, 903)                     \
  X(RegistryClosed, 904)                 \
  X(NotImplemented, 905)                 \
  X(ArtifactPathSymlink, 906)            \
  X(ArtifactDirectoryUnsafe, 907)        \
  X(ArtifactDirectoryOpenFailed, 908)    \
  X(ArtifactDirectoryUntrusted, 909)     \
  X(SessionQuotaExceeded, 910)           \
  X(ArtifactExistingOpenFailed, 911)     \
  X(ArtifactExistingMismatch, 912)       \
  X(ArtifactStatFailed, 913)             \
  X(ArtifactSeekFailed, 914)             \
  X(ArtifactReadFailed, 915)             \
  X(ArtifactChangedDuringRead, 916)      \
  X(ArtifactSpoolCleanupFailed, 917)     \
  X(ArtifactPublishFailed, 918)          \
  X(ArtifactPublishVerificationFailed, 919) \
  X(ArtifactPublishRollbackFailed, 920)  \
  X(ArtifactRootUnavailable, 921)        \
  X(InvalidReadLimit, 922)               \
  X(InvalidArtifactId, 923)              \
  X(ArtifactNotFound, 924)               \
  X(ArtifactUnsafeFile, 925)             \
  X(InvalidReadOffset, 926)              \
  X(ArtifactHashMismatch, 927)           \
  X(RandomFailed, 928)                   \
  X(ArtifactTempOpenFailed, 929)         \
  X(ArtifactWriteFailed, 930)            \
  X(SyncFailed, 931)                     \
  X(ArtifactSourceChanged, 932)         \
  X(ToolPolicyDenied, 951)              \
  X(UiPending, 952)                     \
  X(HostToolFailed, 953)                \
  X(HostToolRejected, 954)              \
  X(HostToolFatal, 955)                 \
  X(ProjectExactEditNativeUnavailable, 956) \
  X(ContextWindowExceeded, 957)          \
  X(EmbeddedNullByte, 958)               \
  X(NoHome, 959)                         \
  X(GetCwdFailed, 960)                   \
  X(PathTraversal, 961)                \
  X(InvalidUrl, 962)                   \
  X(UnsupportedUriScheme, 963)         \
  X(InvalidHeader, 964)                \
  X(InvalidArgument, 965)              \
  X(UnknownHostName, 966)              \
  X(TemporaryNameServerFailure, 967)   \
  X(ConnectionRefused, 968)            \
  X(NetworkUnreachable, 969)           \
  X(ConnectionTimedOut, 970)           \
  X(ConnectFailed, 971)                \
  X(TlsInitializationFailed, 972)      \
  X(ConnectionResetByPeer, 973)        \
  X(BrokenPipe, 974)                   \
  X(WriteFailed, 975)                  \
  X(ReadFailed, 976)                   \
  X(EndOfStream, 977)                  \
  X(HttpConnectionClosing, 978)        \
  X(HttpHeadersInvalid, 979)           \
  X(HttpHeadersOversize, 980)          \
  X(TooManyHttpRedirects, 981)         \
  X(DecompressionFailure, 982)         \
  X(RequestStateInvalid, 983)          \
  X(TransferFailed, 984)               \
  X(UnexpectedReadFailure, 985)        \
  X(UnexpectedWriteFailure, 986)       \
  X(RequestFailed, 987)                \
  X(TransientNetwork, 988)             \
  X(Unauthorized, 989)                 \
  X(TokenExpired, 990)                 \
  X(RateLimited, 991)                  \
  X(ServerError, 992)                  \
  X(BadGateway, 993)                   \
  X(ServiceUnavailable, 994)           \
  X(HttpError, 995)                    \
  X(StreamTooLong, 996)                \
  X(StreamStalled, 997)                \
  X(EmptyCredentialMaterial, 998)      \
  X(SignedAdapterRequired, 999)      \
  X(ApiError, 1000)                   \
  X(InvalidJson, 1001)                  \
  X(EmptyQuery, 1002)                   \
  X(WebSearchUnavailable, 1003)         \
  X(WebSearchFailed, 1004)        \
  X(OpenFailed, 1005) \
  X(JobIdCollision, 1006) \
  X(JobNotFound, 1007) \
  X(DangerousCommand, 1008) \
  X(EmptyCommand, 1009) \
  X(ProjectRulesRequireSynchronousExecution, 1010) \
  X(SandboxUnavailable, 1011) \
  X(WorkingDirectoryUnavailable, 1012) \
  X(ArtifactSourceOpenFailed, 1013) \
  X(CloseOnExecFailed, 1014) \
  X(JobDirectoryUnsafe, 1015) \
  X(InvalidBashOutputArgs, 1016) \
  X(MissingJobId, 1017) \
  X(InvalidJobId, 1018) \
  X(InvalidChannelFlag, 1019) \
  X(InvalidSinceByte, 1020) \
  X(InvalidWaitMs, 1021) \
  X(InvalidMaxBytes, 1022) \
  X(InvalidUntil, 1023) \
  X(InvalidQuietMs, 1024) \
  X(InvalidPattern, 1025) \
  X(JobsNotAvailable, 1026) \
  X(JobsUnavailable, 1027) \
  X(InvalidArtifactArgs, 1028) \
  X(SeekFailed, 1029) \
  X(NoToolMatch, 1030) \
  X(EmptyPath, 1031) \
  X(DevicePathBlocked, 1032) \
  X(InvalidOffset, 1033) \
  X(FileNotFound, 1034) \
  X(ReadError, 1035) \
  X(ImageTooLarge, 1036) \
  X(NotRead, 1037) \
  X(StaleFile, 1038) \
  X(WriteError, 1039) \
  X(MissingBeginMarker, 1040) \
  X(InvalidHunkHeader, 1041) \
  X(EmptyUpdateHunk, 1042) \
  X(UnexpectedLineInUpdateHunk, 1043) \
  X(EmptyPatch, 1044) \
  X(MissingPatch, 1045) \
  X(AddFileExists, 1046) \
  X(ContextNotFound, 1047) \
  X(OldLinesNotFound, 1048) \
  X(NoOpEdit, 1049) \
  X(StringNotFound, 1050) \
  X(MultipleMatches, 1051) \
  X(EmptyOldString, 1052) \
  X(EmptyFilePath, 1053) \
  X(FileTooLarge, 1054) \
  X(PermissionDenied, 1055) \
  X(MissingNotebookPath, 1056) \
  X(EmptyNotebookPath, 1057) \
  X(NotANotebook, 1058) \
  X(InvalidCellType, 1059) \
  X(InvalidEditMode, 1060) \
  X(MissingCellId, 1061) \
  X(InvalidNotebook, 1062) \
  X(MissingCellsField, 1063) \
  X(InvalidCellsField, 1064) \
  X(CellNotFound, 1065) \
  X(WorktreePathNotFound, 1066) \
  X(WorktreeStateUnavailable, 1067) \
  X(NotInWorktree, 1068) \
  X(MissingAction, 1069) \
  X(InvalidAction, 1070) \
  X(InvalidWorktreeName, 1071) \
  X(InvalidWorktreeBase, 1072) \
  X(NoSpaceLeft, 1073) \
  X(JournalBusy, 1074) \
  X(UnfinishedRun, 1075) \
  X(PromptRecordTooLarge, 1076) \
  X(JournalFailed, 1077) \
  X(RunAlreadyFinished, 1078) \
  X(InvalidRecord, 1079) \
  X(PartialRecord, 1080) \
  X(NotRegularFile, 1081) \
  X(RunAlreadyActive, 859) \
  X(NoActiveRun, 860) \
  X(DuplicateIntent, 861) \
  X(ResultWithoutIntent, 862) \
  X(RunHasPendingEffects, 863) \
  X(RunNotClosing, 864) \
  X(TooManyPendingEffects, 865) \
  X(InvalidEffectKey, 867) \
  X(TooLarge, 1082) \
  X(Malformed, 1083) \
  X(SchemaMismatch, 1084) \
  X(RenameFailed, 1085) \
  X(ConcurrentMutation, 1086) \
  X(HostCapabilityUnavailable, 1096) \
  X(InvalidPath, 443) \
  X(RelativeStorePath, 1100) \
  X(InvalidConjunction, 1120) \
  X(ResourceLimit, 129) \
  X(InvalidYaml, 1160) \
  X(InvalidDefinition, 1161) \
  X(DirectoryTooDeep, 1162) \
  X(TooManyEntries, 1163) \
  X(TooManyFiles, 1164) \
  X(SkillTooLarge, 1165) \
  X(UnsupportedEntry, 1166) \
  X(ResourceUnavailable, 1167) \
  X(ResourceChanged, 1168) \
  X(InvalidScopeId, 1170) \
  X(CatalogInvalid, 1171) \
  X(CatalogIncomplete, 1172) \
  X(ForeignSkillId, 765) \
  X(InvalidSkillId, 766) \
  X(SkillCatalogNotBound, 768) \
  X(DuplicateSkillId, 1265) \
  X(PermissionModeDisabled, 1266) \
  X(InvalidIdentity, 158) \
  X(RuntimeUnavailable, 133) \
  X(RuntimeBusy, 134) \
  X(InvalidWorkspace, 135) \
  X(WrongRuntime, 136) \
  X(WrongWorkspace, 137) \
  X(InvalidSource, 138) \
  X(InvalidSessionState, 223) \
  X(SessionBusy, 224) \
  X(CheckpointBudgetRequired, 238) \
  X(InvalidWorkspaceRoot, 776) \
  X(InvalidWorkspaceHome, 777) \
  X(InvalidWorkspaceStateRoot, 778) \
  X(InvalidAdditionalDirectory, 779) \
  X(RandomUnavailable, 1256) \
  X(AgentEffortUnsupportedProvider, 1255) \
  X(InvalidEffect, 165) \
  X(InactiveEffect, 166) \
  X(ReservedPluginId, 170) \
  X(InvalidPackageRoot, 171) \
  X(PackageRootSymlink, 172) \
  X(PackageManifestMissing, 173) \
  X(PackageManifestUntrusted, 174) \
  X(PackageManifestTooLarge, 176) \
  X(InvalidManifest, 177) \
  X(UnsupportedSchema, 178) \
  X(UnsupportedCapability, 179) \
  X(DuplicatePluginAtLayer, 180) \
  X(UnsupportedHostCapability, 181) \
  X(MissingDependency, 182) \
  X(IncompatibleDependency, 183) \
  X(DependencyCycle, 184) \
  X(MissingContributionDirectory, 185) \
  X(ContributionDirectorySymlink, 186) \
  X(UnsupportedContribution, 187) \
  X(ProcessPluginsUnsupported, 188) \
  X(InvalidPluginId, 189) \
  X(InvalidVersion, 190) \
  X(InvalidLocalName, 191) \
  X(ToolNameTooLong, 192) \
  X(DuplicateToolName, 196) \
  X(InvalidPluginForm, 206) \
  X(InvalidStaticTool, 214) \
  X(InvalidBuiltinTool, 215) \
  X(InvalidProviderDialect, 216) \
  X(DuplicateProviderDialect, 218) \
  X(TooManyPlugins, 219) \
  X(ArtifactCaptureEmpty, 654) \
  X(NoResult, 1230) \
  X(MissingName, 1231) \
  X(EmptyName, 1232) \
  X(PathNotFound, 1233) \
  X(ArtifactCaptureNotSealed, 1234) \
  X(ArtifactResizeFailed, 1235)

// The fixed 16-bit underlying type holds the table's largest number, 1266, which one byte could
// not; a row above 65535 would not compile. It also makes a cast from any 16-bit number well
// defined, even when no row has that number. No row uses 0, so a value-initialised Error{} matches
// no name in the table. Names that read alike are separate values: Timeout is 28, TimedOut is 1146
// and ConnectionTimedOut is 970, so a comparison with one of them misses the other two.
enum class Error : std::uint16_t {
// Turns a row into an enumerator with an explicit value and its own comma: X(PathTooLong, 247)
// becomes PathTooLong = 247 followed by a comma. Because the value is written out, moving or
// inserting rows changes no other number. The comma left after the last row is legal in an enum.
#define ENGINE_ERROR_ENUM(name, number) name = number,
  // Two rows with the same name fail to compile here as a redeclared enumerator. Two names with
  // the same number would pass, since enumerators may share a value; that mistake is caught by the
  // switch in errorName. The helper macro is undefined right after this use, so its name does not
  // reach the files that include this header.
  ENGINE_ERRORS(ENGINE_ERROR_ENUM)
#undef ENGINE_ERROR_ENUM
};

// The error's name as logs and envelopes print it ("PathTooLong"); "Unknown" for a number
// outside the table.
constexpr std::string_view errorName(Error e) noexcept {
  // The cases are generated from the same table as the enum, so a new row gets its printed name
  // without any change here, and the two cannot drift apart. Being constexpr, the function can run
  // at compile time and is implicitly inline, which lets its body stand in a header that many
  // sources include.
  switch (e) {
// The # operator makes a string literal of the row's name, so the printed text is the enumerator's
// exact spelling: Error::PathTooLong gives "PathTooLong", and renaming a row changes the text
// wherever it is printed. The literal has static storage, so the returned view stays valid for the
// whole run and callers need not copy it. The number parameter is unused in the body but must be
// there, because each row passes two arguments.
#define ENGINE_ERROR_NAME(name, number) \
  case Error::name:                     \
    return #name;
    // Two rows sharing a number would become two case labels with one value, which does not
    // compile, so this expansion is what enforces one number per name. A new row given 247, for
    // instance, would clash with PathTooLong.
    ENGINE_ERRORS(ENGINE_ERROR_NAME)
#undef ENGINE_ERROR_NAME
  }
  // Reached when e holds a number that no row has, such as a cast from 29 or Error{}: no case
  // matches and control leaves the switch. No row is called Unknown, so this text cannot be
  // mistaken for a table entry. It does not carry the number, so a caller that wants to report an
  // unlisted value needs errorNumber as well.
  return "Unknown";
}

// A scoped enum does not convert to an integer by itself, so this gives callers the number without
// a cast of their own. The result has the enum's underlying type, so nothing is cut off:
// Error::InvalidPath gives 443. The table is not consulted, and a value cast from an unlisted
// number comes back as that same number. Going the other way takes a plain cast to Error, which
// checks nothing either; errorName returning "Unknown" is the sign that the number has no row.
constexpr std::uint16_t errorNumber(Error e) noexcept { return static_cast<std::uint16_t>(e); }

}  // namespace engine
