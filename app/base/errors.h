// The application's one error table: every application failure is one of these values, with a
// fixed number and a fixed name. Log lines and bridge replies print the name; stored records and
// peers see the number, so neither may change once given.
//
// Names whose number the application's documents fix carry that number. A name that arrives
// without one takes the next free number from 900 up (960 to 962 are the task runtime's, 988 is
// without one takes the next free number from 900 up (1130 to 1144 are the shell's composition and window methods', 970 to 979 are the skill stores', 980 to 987 and 989 to 992 the model settings', 993 to 995 the scheduled tasks', 996 and 997 the models coordinator's, 998 the models methods', 988 is
// UnsupportedImage's).
// Add new names here, one number per name.
#pragma once

#include <cstdint>
#include <string_view>

namespace app {

// Each row is handed to the macro passed in as X, so one list produces both the enum and its names
// and the two can't drift apart. X(Overflow, 33) becomes the enumerator Overflow = 33 in Error and
// the case that returns "Overflow" in errorName. The table is one logical line: every row but the
// last ends in a backslash, with nothing after it. A row added at the end needs a backslash put on
// the row before it, and a // comment inside the list would swallow all the rows that follow.
#define APP_ERRORS(X)                   \
  X(Unexpected, 4)                      \
  X(NoSpaceLeft, 8)                     \
  X(ReadFailed, 21)                     \
  X(OutOfMemory, 26)                    \
  X(CancelledBeforeSend, 27)            \
  X(Cancelled, 28)                      \
  X(DeadlineExceeded, 29)               \
  X(Network, 30)                        \
  X(ResponseTooLarge, 31)               \
  X(InvalidResponse, 32)                \
  X(Overflow, 33)                       \
  X(FileNotFound, 36)                   \
  X(ExecutorShuttingDown, 73)           \
  X(QueueFull, 74)                      \
  X(InvalidLimits, 75)                  \
  X(InvalidWorkspace, 76)               \
  X(WorkspaceNotTrusted, 77)            \
  X(InvalidCatalogQuery, 78)            \
  X(InvalidCatalogDescriptor, 79)       \
  X(DuplicateCatalogIdentity, 80)       \
  X(CatalogLeasesOutstanding, 85)       \
  X(CatalogBindingMismatch, 86)         \
  X(InvalidSkillPolicy, 87)             \
  X(CatalogRefreshFailed, 88)           \
  X(McpRefreshFailed, 89)               \
  X(InvalidMcpCatalogDescriptor, 90)    \
  X(McpCatalogResourceLimit, 91)        \
  X(McpCatalogGenerationMismatch, 92)   \
  X(McpCatalogBindingMismatch, 93)      \
  X(InvalidMcpSelection, 94)            \
  X(StaleMcpSelection, 95)              \
  X(McpRefreshInProgress, 96)           \
  X(McpNotRefreshed, 99)                \
  X(RuntimeShuttingDown, 103)           \
  X(SessionCapacity, 104)               \
  X(UnknownSession, 105)                \
  X(SessionNotClosed, 106)              \
  X(CoreCallFailed, 107)                \
  X(PermissionModeUpdateFailed, 108)    \
  X(PermissionModeBudgetRequired, 109)  \
  X(SessionNotIdle, 110)                \
  X(SessionPoisoned, 111)               \
  X(SessionClosing, 112)                \
  X(InvalidRunInput, 113)               \
  X(RunInputTooLarge, 114)              \
  X(RunInputBudgetExceeded, 115)        \
  X(RunIdExhausted, 116)                \
  X(RunGenerationExhausted, 117)        \
  X(SessionIdExhausted, 119)            \
  X(NoSuchRun, 120)                     \
  X(NoSuchCompact, 121)                 \
  X(NoPendingUiRequest, 122)            \
  X(StaleUiResponse, 123)               \
  X(SessionDestroyFailed, 126)          \
  X(RuntimeDestroyFailed, 127)          \
  X(BindFailed, 143)                    \
  X(PortUnavailable, 144)               \
  X(TooManyInvalidRequests, 146)        \
  X(IoFailed, 147)                      \
  X(WriteFailed, 148)                   \
  X(BlobMissing, 168)                   \
  X(UnsupportedSchema, 203)             \
  X(InvalidCharacter, 234)              \
  X(InvalidEnumTag, 249)                \
  X(UnsupportedService, 341)            \
  X(CredentialNotFound, 410)            \
  X(InvalidPath, 443)                   \
  X(ImageTooLarge, 450)                 \
  X(ImageDecodeFailed, 451)             \
  X(BridgeStopping, 475)                \
  X(BridgeCallbackCapacity, 476)        \
  X(InvalidBridgePayload, 477)          \
  X(UnexpectedToken, 478)               \
  X(InvalidNumber, 479)                 \
  X(DuplicateField, 480)                \
  X(UnknownField, 481)                  \
  X(MissingField, 482)                  \
  X(SyntaxError, 484)                   \
  X(UnexpectedEndOfInput, 485)          \
  X(BufferUnderrun, 486)                \
  X(EventWindowMismatch, 488)           \
  X(InvalidBridgeId, 490)               \
  X(NoConnection, 491)                  \
  X(StaleConnection, 492)               \
  X(RuntimeUnavailable, 494)            \
  X(QueuedInputPresent, 495)            \
  X(RunChanged, 497)                    \
  X(ProjectionCapacity, 502)            \
  X(UnknownTask, 503)                   \
  X(BindingEpochMismatch, 504)          \
  X(TaskClosing, 505)                   \
  X(TaskBusy, 506)                      \
  X(ExecutionUnavailable, 507)          \
  X(ExecutionGenerationMismatch, 508)   \
  X(CatalogUnavailable, 509)            \
  X(StaleCatalog, 510)                  \
  X(SkillNotFound, 511)                 \
  X(SkillUnavailable, 512)              \
  X(InvalidSkillArguments, 513)         \
  X(MissingInstruction, 514)            \
  X(RunCapacity, 515)                   \
  X(TaskPersistenceFailed, 516)         \
  X(TaskPersistenceOutcomeUnknown, 517) \
  X(ApprovalRevisionMismatch, 518)      \
  X(ApprovalRevisionExhausted, 519)     \
  X(ReviewGenerationExhausted, 520)     \
  X(UnsupportedPermissionProfile, 521)  \
  X(ApprovalUnavailable, 522)           \
  X(ShuttingDown, 523)                  \
  X(Capacity, 524)                      \
  X(DirectoryUnavailable, 527)          \
  X(InvalidArchiveTool, 531)            \
  X(ScheduledTaskPersistenceUnavailable, 557) \
  X(ScheduledTaskPersistenceFailed, 558) \
  X(ScheduledTaskPersistenceOutcomeUnknown, 559) \
  X(SourceUnavailable, 561)             \
  X(UnsupportedEntry, 564)              \
  X(ArchiveCorrupt, 569)                \
  X(SkillDefinitionMissing, 570)        \
  X(InvalidDefinition, 574)             \
  X(InvalidAsset, 575)                  \
  X(DuplicateTarget, 577)               \
  X(AssetNotFound, 578)                 \
  X(TransactionAlreadyActive, 579)      \
  X(TransactionMissing, 580)            \
  X(InvalidTransaction, 581)            \
  X(StoreTooLarge, 583)                 \
  X(StoreCorrupt, 584)                  \
  X(StoreEncodeFailed, 585)             \
  X(RootUnavailable, 586)               \
  X(TargetUnavailable, 587)             \
  X(TargetAlreadyExists, 588)           \
  X(CandidateUnavailable, 589)          \
  X(FileTransactionFailed, 590)         \
  X(PersistenceFailed, 591)             \
  X(PersistenceOutcomeUnknown, 592)     \
  X(RecoveryUnavailable, 593)           \
  X(CatalogLoading, 594)                \
  X(CatalogRequestGenerationExhausted, 595) \
  X(UnknownWorkspace, 596)              \
  X(WorkspaceEpochMismatch, 597)        \
  X(WorkspaceCapacity, 601)             \
  X(SkillCapacity, 602)                 \
  X(RevisionMismatch, 603)              \
  X(RevisionExhausted, 604)             \
  X(TaskStoreEmpty, 605)                \
  X(TaskStoreTooLarge, 606)             \
  X(TaskStoreCorrupt, 607)              \
  X(TaskStoreEncodeFailed, 608)         \
  X(TaskIdentityExhausted, 609)         \
  X(ToolCapacity, 611)                  \
  X(InvalidOutputSegment, 612)          \
  X(SnapshotTooLarge, 613)              \
  X(CloseInProgress, 614)               \
  X(TaskNotArchived, 615)               \
  X(TaskReadOnly, 616)                  \
  X(InvalidTaskTitle, 617)              \
  X(TaskPersistenceUnavailable, 619)    \
  X(TaskCapacity, 621)                  \
  X(WorkspaceIdentityExhausted, 623)    \
  X(WorkspaceIdentityUntrusted, 624)    \
  X(WorkspaceOrderExhausted, 625)       \
  X(ExecutionInUse, 626)                \
  X(WorkspaceUnavailable, 630)          \
  X(WorkspaceRemovalInProgress, 635)    \
  X(McpManagementUnavailable, 637)      \
  X(McpOauthScopeCapacity, 638)         \
  X(ModelSelectionChanged, 639)         \
  X(WrongThread, 647)                   \
  X(Invalid, 648)                       \
  X(UnknownStatus, 650)                 \
  X(InvalidIdentity, 652)               \
  X(ResourceLimit, 653)                 \
  X(BlobMismatch, 654)                  \
  X(UnsupportedContent, 655)            \
  X(FieldTooLarge, 657)                 \
  X(InvalidEncoding, 659)               \
  X(InvalidTokenResponse, 672)          \
  X(ExpiryOverflow, 674)                \
  X(InvalidMetadata, 689)               \
  X(ScopeCapacity, 682)                 \
  X(SecretUnavailable, 686)             \
  X(InvalidEndpoint, 687)               \
  X(InvalidChallenge, 688)              \
  X(UnsupportedAuthorizationServer, 690) \
  X(InvalidAuthorizationRequest, 691)   \
  X(InvalidRegistrationResponse, 692)   \
  X(InvalidSelection, 779)              \
  X(MalformedJson, 784)                 \
  X(UnknownTag, 785)                    \
  X(InvalidPayload, 786)                \
  X(RegistryTooLarge, 793)              \
  X(BlobAlreadyExists, 823)             \
  X(InvalidModelBinding, 824)           \
  X(WorkerLeaseOverflow, 830)           \
  X(EventTooLarge, 831)                 \
  X(GlobalCapacity, 832)                \
  X(SessionSlotCapacity, 833)           \
  X(SequenceExhausted, 834)             \
  X(UnsupportedUiRequest, 838)          \
  X(InvalidBase, 839)                   \
  X(InvalidTaskApprovalModeResult, 848) \
  X(InvalidSkillId, 870)                \
  X(DeleteFailed, 900)                  \
  X(InvalidCallback, 901)               \
  X(InvalidConfig, 902)                 \
  X(NetworkFailed, 903)                 \
  X(NetworkNotSent, 904)                \
  X(CancelledNotSent, 905)              \
  X(DeadlineExceededNotSent, 906)       \
  X(ProtocolFailed, 907)                \
  X(InvalidHttp, 908)                   \
  X(DnsFailed, 909)                     \
  X(TlsFailed, 910)                     \
  X(ConnectFailed, 911)                 \
  X(MalformedResponse, 912)             \
  X(UnsupportedResponse, 913)           \
  X(ReviewInputLimit, 914)              \
  X(ReviewInputInvalid, 915)            \
  X(OutputLimit, 916)                   \
  X(InvalidOutput, 917)                 \
  X(SensitiveArgumentNumber, 918)       \
  X(SensitiveArgumentKey, 919)          \
  X(TruncatedInput, 920)                \
  X(StaleSnapshot, 930)                 \
  X(InvalidStorage, 931)                \
  X(ConnectionExhausted, 937)           \
  X(InvalidUiResponse, 938)             \
  X(InvalidAutomaticRoot, 940)          \
  X(SecretMissing, 954)                 \
  X(UnsupportedAbi, 960)                \
  X(McpRuntimeIdentityExhausted, 961)   \
  X(UnknownStopReason, 962)             \
  X(StoreEmpty, 970)                    \
  X(DuplicateInstallId, 971)            \
  X(FileLimitExceeded, 972)             \
  X(FileTooLarge, 973)                  \
  X(TotalSizeExceeded, 974)             \
  X(InvalidSettings, 975)               \
  X(DefinitionTooLarge, 976)            \
  X(InvalidPolicyKey, 977)              \
  X(InvalidSelectionRevision, 978)      \
  X(InvalidSkillMutationResult, 979)    \
  X(InvalidData, 980)                   \
  X(FieldEmpty, 981)                    \
  X(InvalidBaseUrl, 982)                \
  X(InvalidGeneration, 983)             \
  X(CollectionTooLarge, 984)            \
  X(InconsistentState, 985)             \
  X(CustomProvidersDirectoryUnavailable, 986) \
  X(InvalidProvider, 987)               \
  X(UnsupportedImage, 988)              \
  X(InvalidSourceCandidate, 989)        \
  X(SourceCandidateInvalid, 990)        \
  X(CredentialStoreUnavailable, 991)    \
  X(ProviderNotFound, 992)              \
  X(InvalidScheduledTaskRestore, 993)   \
  X(InvalidSchedule, 994)               \
  X(ScheduledTaskCapacity, 995)         \
  X(ModelsStateUnavailable, 996)        \
  X(ModelNotFound, 997)                 \
  X(DispatcherUnavailable, 998)         \
  X(StateMismatch, 1020)            \
  X(MissingRefreshToken, 1021)      \
  X(BufferTooSmall, 1022)           \
  X(InvalidCurrentUserResponse, 1023) \
  X(AlreadyStarted, 1024)           \
  X(ThreadSpawnFailed, 1025)        \
  X(TokenRefreshFailed, 1026)       \
  X(Unauthorized, 1027)             \
  X(RateLimited, 1028)              \
  X(ServiceUnavailable, 1029)       \
  X(ProtocolInvalid, 1030)          \
  X(InvalidAccountCommandResult, 1031) \
  X(RegistryEmpty, 1040)                \
  X(RegistryCorrupt, 1041)              \
  X(RegistryEncodeFailed, 1042)         \
  X(InvalidMutation, 1043)              \
  X(GenerationExhausted, 1044)          \
  X(TransactionEncodeFailed, 1045)      \
  X(TransactionGenerationMismatch, 1046) \
  X(CredentialCleanupFailed, 1047)      \
  X(GenerationMismatch, 1048)           \
  X(CatalogTooLarge, 1050)              \
  X(CatalogFieldTooLarge, 1051)         \
  X(NotImplemented, 1100)               \
  X(MissingRequiredEnv, 1101)           \
  X(InvalidAppName, 1102)               \
  X(NameTooLong, 1103)                  \
  X(FrontendAssetsNotFound, 1104)       \
  X(InvalidArchiveConfiguration, 1105)  \
  X(ActivationFailed, 1106)             \
  X(DevelopmentInstanceAlreadyRunning, 1107) \
  X(WouldBlock, 1108)                   \
  X(WriterAlreadyActive, 1109)          \
  X(StreamTooLong, 1110)                \
  X(StartupWindowCaptureAlreadyArmed, 1111) \
  X(PathAlreadyExists, 1112)            \
  X(InvalidArgument, 1113)              \
  X(ArgumentTooLarge, 1114)             \
  X(TooManyArguments, 1115)             \
  X(ArgumentsTooLarge, 1116)           \
  X(InvalidDataRoot, 1117)              \
  X(DataRootUnavailable, 1118)          \
  X(LeaseUnavailable, 1119)             \
  X(ArgumentsUnavailable, 1120)         \
  X(WorkingDirectoryTooLarge, 1121)     \
  X(InvalidWorkingDirectory, 1122)      \
  X(FrameTooLarge, 1123)                \
  X(StartupWindowCaptureUnavailable, 1124) \
  X(StartupWindowBindingAlreadyTaken, 1130) \
  X(WindowUnavailable, 1131)              \
  X(WindowIdentityAmbiguous, 1132)        \
  X(WindowIdentityMismatch, 1133)         \
  X(SystemWebViewChromeUnavailable, 1134) \
  X(TrayFieldTooLarge, 935)               \
  X(InvalidTrayOptions, 1136)             \
  X(StaleWindowChromeDocument, 1137)      \
  X(InvalidBridgeThread, 1138)            \
  X(WindowHidden, 1139)                   \
  X(SystemWebViewUserCloseFailed, 1140)   \
  X(InvalidAcknowledgement, 1141)         \
  X(SequenceMismatch, 1142)               \
  X(RuntimeRevisionDeliveryUnavailable, 1143) \
  X(NotDir, 1144)                         \
  X(WindowNotFound, 269)                  \
  X(InvalidCommand, 286)                  \
  X(InvalidJsonEventDetail, 431)

// The 16-bit base is fixed, so a number above 65535 does not compile, and any value from 0 to
// 65535 can be cast to Error with defined behaviour, even one no row names. That lets a number
// read back from a record become an Error first and be checked afterwards. Zero is not in the
// table, so a value-initialized Error{} is no named failure and must not be read as one; success
// needs its own form, as in std::expected<void, Error>.
enum class Error : std::uint16_t {
// Every enumerator gets its number written out, so moving a row changes nothing and a new row can
// stand beside related ones. The rows are in fact not sorted: 935 stands between 1134 and 1136,
// and 269, 286 and 431 close the list. Search the whole table for a number before taking it, not
// just the neighbouring rows. A name must also not be a macro in a header included earlier,
// because the preprocessor would replace it here before the enum is compiled.
#define APP_ERROR_ENUM(name, number) name = number,
  // Two rows with the same name stop the build here, as a repeated enumerator. Two rows with the
  // same number pass here, since an enum may give one value two names; the switch in errorName is
  // what catches those. Names that look alike are still separate values: Cancelled is 28,
  // CancelledBeforeSend is 27 and CancelledNotSent is 905, so a test for one does not match the
  // others, and code that treats them alike has to list each.
  APP_ERRORS(APP_ERROR_ENUM)
#undef APP_ERROR_ENUM
};

// The error's name as logs and replies print it ("ProjectionCapacity"); "Unknown" for a number
// outside the table.
constexpr std::string_view errorName(Error e) noexcept {
  // There is no default label, so a value outside the table falls out of the switch to the return
  // below it. The cases come from the same rows as the enum, so a new row gets its name without an
  // edit here. The switch also guards the numbers: two rows sharing one would give two equal case
  // labels, which does not compile. If this were rewritten as a lookup over an array, that check
  // would be lost and would need a replacement.
  switch (e) {
// The # operator turns the row's identifier into the string, so the spelling in the table is
// exactly what gets printed. Renaming an enumerator, even with an editor's refactoring tool,
// therefore changes the text in logs and replies. The string is a literal with static storage: the
// view returned stays valid for the whole run, needs no copy and can be kept by the caller.
// Nothing is allocated, which is why the function can be noexcept and usable when memory has run
// out.
#define APP_ERROR_NAME(name, number) \
  case Error::name:                  \
    return #name;
    // Expands to one case per row, all of which return, so no case runs on into the next. The
    // helper macro is dropped again right after, as the one for the enum is, while APP_ERRORS
    // itself stays defined for code that includes this header. Another table over the same errors
    // can be built the same way, by passing a macro that takes a name and a number, instead of
    // copying the list by hand.
    APP_ERRORS(APP_ERROR_NAME)
#undef APP_ERROR_NAME
  }
  // Reached by numbers in the gaps as well as those past the end: 96 and 99 have rows but 97 has
  // none, so static_cast<Error>(97) gives "Unknown", and so does 0. Different unlisted numbers all
  // give this one text, so where the exact value matters, print errorNumber beside it. If a row is
  // removed, records that still hold its number end up here; giving that number to another name
  // would make them report the wrong failure instead.
  return "Unknown";
}

// The cast keeps the value unchanged, so errorNumber(Error::Overflow) is 33 and a cast back gives
// the same Error. It works on unlisted values too and does not check them. The enum is scoped and
// has no implicit conversion to an integer, so this function marks the places where the number
// leaves the type. Being constexpr, it can also pin a number in a static_assert.
constexpr std::uint16_t errorNumber(Error e) noexcept { return static_cast<std::uint16_t>(e); }

}  // namespace app
