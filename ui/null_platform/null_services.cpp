// The null platform's services: clipboard, credentials, dialogs, notifications, trays, shell,
// timers, navigation policy, menus and shortcuts, date formatting, audio, video and capture.
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/hash/wyhash.h"
#include "ui/null_platform/internal/null_internal.h"
#include "ui/runtime/open_dialog_paths.h"
#include "ui/runtime/shortcut_validation.h"

namespace ui::null_platform {
namespace {

// ---- clipboard ----

PlatformError copyOut(std::string_view data, char* buffer, std::size_t capacity, Text* out) {
  *out = Text(nullptr, 0);
  // Nothing is cut short: with a capacity of 4, five bytes answer NoSpaceLeft and out stays the
  // null text set above, while four bytes fit exactly. No closing zero byte is written, so the
  // caller must go by out's size.
  if (data.size() > capacity) return PlatformError::NoSpaceLeft;
  // Empty data skips the copy, because memcpy may not be given a null pointer even for zero bytes.
  // out then becomes the caller's buffer with size 0, which differs from the null text of a
  // failure.
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  *out = Text(buffer, data.size());
  return PlatformError::Success;
}

// The clipboard holds one item with one type. Reading it as text works when that type is exactly
// "text/plain"; an item written as "text/html", or a clipboard not yet written, answers
// UnsupportedService.
PlatformError nullReadClipboardText(void* ctx, char* buffer, std::size_t capacity, Text* out) {
  NullPlatformState& s = stateOf(ctx);
  *out = Text(nullptr, 0);
  if (s.clipboardType.view() != "text/plain") return PlatformError::UnsupportedService;
  return copyOut(s.clipboardData.view(), buffer, capacity, out);
}

// Uses the same two stores as nullWriteClipboardData, so a text write replaces data of another
// type. clipboardWrites rises only when the bytes were kept.
PlatformError nullWriteClipboardText(void* ctx, Text text) {
  NullPlatformState& s = stateOf(ctx);
  s.clipboardType.assign("text/plain");
  if (!s.clipboardData.assign(text.view())) return PlatformError::NoSpaceLeft;
  ++s.clipboardWrites;
  return PlatformError::Success;
}

PlatformError nullReadClipboardData(void* ctx, Text type, char* buffer, std::size_t capacity, Text* out) {
  NullPlatformState& s = stateOf(ctx);
  *out = Text(nullptr, 0);
  // The types are compared byte for byte, so letter case and parameters count. Text written by
  // nullWriteClipboardText is found here under "text/plain".
  if (s.clipboardType.view() != type.view()) return PlatformError::UnsupportedService;
  return copyOut(s.clipboardData.view(), buffer, capacity, out);
}

PlatformError nullWriteClipboardData(void* ctx, const ClipboardData* data) {
  NullPlatformState& s = stateOf(ctx);
  // A type that does not fit its 128-byte store is refused before the data is touched, so the
  // earlier item stays whole.
  if (!s.clipboardType.assign(data->mimeType.view())) return PlatformError::NoSpaceLeft;
  if (!s.clipboardData.assign(data->data.view())) return PlatformError::NoSpaceLeft;
  ++s.clipboardWrites;
  return PlatformError::Success;
}

// ---- credentials ----

struct CredentialLock {
  NullPlatformState& s;
  // Spins until it has swapped credentialLock from 0 to 1; the destructor sets it back, so all
  // return paths of the credential operations unlock. The lock is not recursive: taking it twice
  // on one thread would spin for ever.
  explicit CredentialLock(NullPlatformState& state) : s(state) {
    std::uint8_t expected = 0;
    // Acquire here pairs with the release in the destructor, so a new holder sees the table as the
    // last holder left it.
    while (!s.credentialLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      // A failed exchange writes the value it found into expected. Left at 1, the next try would
      // match a lock that another thread holds and let both in.
      expected = 0;
      __builtin_ia32_pause();
    }
  }
  ~CredentialLock() { s.credentialLock.store(0, std::memory_order_release); }
};

// An empty name is refused with the same error as one that is too long. The upper limits equal the
// sizes of lastCredentialService and lastCredentialAccount, which nullSetCredential fills without
// looking at the result.
bool fieldsFit(const CredentialKey& key) noexcept {
  return key.service.size >= 1 && key.service.size <= 128 && key.account.size >= 1 && key.account.size <= 256;
}

// The map key: service, one zero byte, account.
std::string credentialKey(const CredentialKey& key) {
  std::string k(key.service.view());
  // The zero byte keeps pairs apart: service "ab" with account "c" and service "a" with account
  // "bc" would otherwise share one key. This holds as long as a service has no zero byte in it.
  k.push_back('\0');
  k.append(key.account.view());
  return k;
}

// length must be the size the block was allocated with. Null is accepted because an empty secret
// is stored as a null pointer.
void wipeAndFree(char* bytes, std::size_t length) noexcept {
  if (bytes == nullptr) return;
  // Zeroed through a volatile pointer so the store is not dropped before the free.
  volatile char* p = bytes;
  for (std::size_t i = 0; i < length; ++i) p[i] = 0;
  std::free(bytes);
}

// Call it with the credential lock held. The pointer is good until the table grows or an entry is
// deleted, since realloc may move the table and a deletion moves its last entry.
CredentialEntry* findCredential(NullPlatformState& s, std::string_view key) noexcept {
  for (std::size_t i = 0; i < s.credentialCount; ++i) {
    if (std::string_view(s.credentials[i].key, s.credentials[i].keyLength) == key) return &s.credentials[i];
  }
  return nullptr;
}

// Adds a credential or replaces the secret of an existing one. The secret is copied before the
// lock is taken, which keeps the locked part shorter. Until the table takes the copy over, each
// early return has to wipe and free it.
PlatformError nullSetCredential(void* ctx, const CredentialRecord* r) {
  NullPlatformState& s = stateOf(ctx);
  const CredentialKey key{r->service, r->account};
  if (!fieldsFit(key) || r->secret.size > kMaxSecretBytes) return PlatformError::CredentialFieldTooLarge;
  const std::string k = credentialKey(key);
  char* secret = nullptr;
  // An empty secret is kept as null with length 0 and is still a credential: nullGetCredential
  // then answers Success with an empty text, not CredentialNotFound.
  if (r->secret.size != 0) {
    secret = static_cast<char*>(std::malloc(r->secret.size));
    if (secret == nullptr) return PlatformError::OutOfMemory;
    std::memcpy(secret, r->secret.data, r->secret.size);
  }
  CredentialLock lock(s);
  if (CredentialEntry* e = findCredential(s, k)) {
    // The old secret must be wiped before its pointer is overwritten, as the entry holds the only
    // reference to it. The key stays as it is.
    wipeAndFree(e->secret, e->secretLength);
    e->secret = secret;
    e->secretLength = r->secret.size;
  } else {
    char* keyCopy = static_cast<char*>(std::malloc(k.size()));
    if (keyCopy == nullptr) {
      wipeAndFree(secret, r->secret.size);
      return PlatformError::OutOfMemory;
    }
    std::memcpy(keyCopy, k.data(), k.size());
    if (s.credentialCount == s.credentialCapacity) {
      // The capacity goes from 0 to 8, then 16, 32 and so on. The result of realloc is held in a
      // local first: on failure the old table is still valid, and writing null over s.credentials
      // would lose it.
      const std::size_t grown = std::max<std::size_t>(8, s.credentialCapacity * 2);
      auto* table = static_cast<CredentialEntry*>(std::realloc(s.credentials, grown * sizeof(CredentialEntry)));
      if (table == nullptr) {
        std::free(keyCopy);
        wipeAndFree(secret, r->secret.size);
        return PlatformError::OutOfMemory;
      }
      s.credentials = table;
      s.credentialCapacity = grown;
    }
    // From here the table owns keyCopy and secret. No step after this one returns an error, so
    // neither is freed twice.
    s.credentials[s.credentialCount++] = CredentialEntry{keyCopy, k.size(), secret, r->secret.size};
  }
  s.lastCredentialService.assign(r->service.view());
  s.lastCredentialAccount.assign(r->account.view());
  ++s.credentialStores;
  return PlatformError::Success;
}

PlatformError nullGetCredential(void* ctx, const CredentialKey* key, char* buffer, std::size_t capacity, Text* out) {
  NullPlatformState& s = stateOf(ctx);
  *out = Text(nullptr, 0);
  if (!fieldsFit(*key)) return PlatformError::CredentialFieldTooLarge;
  const std::string k = credentialKey(*key);
  // Held until the secret has been copied out, because a replacement or deletion on another thread
  // would wipe and free the bytes during the read.
  CredentialLock lock(s);
  const CredentialEntry* e = findCredential(s, k);
  if (e == nullptr) return PlatformError::CredentialNotFound;
  return copyOut(std::string_view(e->secret == nullptr ? "" : e->secret, e->secretLength), buffer, capacity, out);
}

PlatformError nullDeleteCredential(void* ctx, const CredentialKey* key) {
  NullPlatformState& s = stateOf(ctx);
  if (!fieldsFit(*key)) return PlatformError::CredentialFieldTooLarge;
  const std::string k = credentialKey(*key);
  CredentialLock lock(s);
  CredentialEntry* e = findCredential(s, k);
  if (e == nullptr) return PlatformError::CredentialNotFound;
  // Both blocks are freed before the last entry is moved into the gap. Deleting A from A, B, C
  // leaves C, B, so the order is not kept. When the deleted entry is the last one, it is copied
  // onto itself and the lowered count drops it.
  std::free(e->key);
  wipeAndFree(e->secret, e->secretLength);
  *e = s.credentials[--s.credentialCount];
  ++s.credentialDeletes;
  return PlatformError::Success;
}

// ---- dialogs ----

void recordDialog(NullPlatformState& s, Text title, Text defaultPath, Text defaultName, const DialogFilter* filters,
                  std::size_t filterCount, bool dirs, bool multiple) {
  // The texts are copied, so lastDialog can be read after the caller's options are gone. The
  // patterns of all filters go into one list: filters with two patterns and one give three
  // entries, and the borders between filters are not kept.
  DialogRecord r;
  r.title = title.view();
  r.defaultPath = defaultPath.view();
  r.defaultName = defaultName.view();
  for (std::size_t f = 0; f < filterCount; ++f) {
    for (std::size_t p = 0; p < filters[f].patternCount; ++p) r.patterns.emplace_back(filters[f].patterns[p].view());
  }
  r.allowDirectories = dirs;
  r.allowMultiple = multiple;
  s.lastDialog = std::move(r);
}

PlatformError openDialogImpl(NullPlatformState& s, char* buffer, std::size_t capacity, std::size_t* count,
                             std::size_t* bytes) {
  *count = 0;
  *bytes = 0;
  // Scripted answers come first; the fixed path is used when the queue is empty. openDialogs
  // counts the fixed answer, path answers and cancels, but not errors or answers that do not fit.
  if (s.dialogAnswers.empty()) {
    constexpr std::string_view kPath = "/tmp/durezi-zad-open.txt";
    if (capacity < kPath.size()) return PlatformError::NoSpaceLeft;
    std::memcpy(buffer, kPath.data(), kPath.size());
    *count = 1;
    *bytes = kPath.size();
    ++s.openDialogs;
    return PlatformError::Success;
  }
  // Taken off the queue before it is looked at, so an answer that is an error or does not fit is
  // used up too, and the next call gets the one after it.
  DialogAnswer answer = std::move(s.dialogAnswers.front());
  s.dialogAnswers.pop_front();
  if (answer.kind == DialogAnswer::Kind::error) return answer.error;
  // A cancel skips this block and ends in Success with count and bytes still 0.
  if (answer.kind == DialogAnswer::Kind::paths) {
    // The answer as every platform writes it (ui/runtime/open_dialog_paths.h).
    std::size_t used = 0;
    for (std::size_t i = 0; i < answer.paths.size(); ++i) {
      // used carries on from one path to the next and becomes the byte total. When a path does not
      // fit, count and bytes are both 0, so paths already written to the buffer are not reported.
      if (!appendOpenDialogPath(buffer, capacity, used, i, answer.paths[i])) {
        *bytes = 0;
        return PlatformError::NoSpaceLeft;
      }
    }
    *bytes = used;
    *count = answer.paths.size();
  }
  ++s.openDialogs;
  return PlatformError::Success;
}

PlatformError nullShowOpenDialog(void* ctx, const OpenDialogOptions* o, char* buffer, std::size_t capacity,
                                 std::size_t* count, std::size_t* bytes) {
  NullPlatformState& s = stateOf(ctx);
  // Recorded before the answer is worked out, so lastDialog shows the request even when the dialog
  // fails. An open dialog has no default name, hence the empty Text.
  recordDialog(s, o->title, o->defaultPath, Text(), o->filters, o->filterCount, o->allowDirectories, o->allowMultiple);
  // openDialogImpl runs while the arguments of logged are being evaluated, so the log line carries
  // its result. The other operations that pass a call as the last argument work the same way.
  return logged(s, "showOpenDialog", "", openDialogImpl(s, buffer, capacity, count, bytes));
}

PlatformError saveDialogImpl(NullPlatformState& s, const SaveDialogOptions* o, char* buffer, std::size_t capacity,
                             Text* out) {
  *out = Text(nullptr, 0);
  // The default name is answered as it stands, with no folder put before it: "notes.txt" gives
  // "notes.txt". The fixed path is used when the name is empty, and a scripted answer overrides
  // both.
  std::string path = o->defaultName.empty() ? std::string("/tmp/durezi-zad-save.txt") : std::string(o->defaultName.view());
  if (!s.dialogAnswers.empty()) {
    DialogAnswer answer = std::move(s.dialogAnswers.front());
    s.dialogAnswers.pop_front();
    if (answer.kind == DialogAnswer::Kind::error) return answer.error;
    // A cancelled save is a Success whose text has size 0 but points at the caller's buffer,
    // unlike the null text of a failure.
    if (answer.kind == DialogAnswer::Kind::cancel) {
      ++s.saveDialogs;
      *out = Text(buffer, 0);
      return PlatformError::Success;
    }
    // A save has one result, so paths after the first are dropped. An answer without paths ends
    // like a cancel, with an empty text.
    path = answer.paths.empty() ? std::string() : answer.paths.front();
  }
  const PlatformError e = copyOut(path, buffer, capacity, out);
  if (!failed(e)) ++s.saveDialogs;
  return e;
}

PlatformError nullShowSaveDialog(void* ctx, const SaveDialogOptions* o, char* buffer, std::size_t capacity, Text* out) {
  NullPlatformState& s = stateOf(ctx);
  recordDialog(s, o->title, o->defaultPath, o->defaultName, o->filters, o->filterCount, false, false);
  return logged(s, "showSaveDialog", "", saveDialogImpl(s, o, buffer, capacity, out));
}

PlatformError nullShowMessageDialog(void* ctx, const MessageDialog* d, std::uint32_t* button) {
  NullPlatformState& s = stateOf(ctx);
  // This order gives the index in MessageDialogRecord::texts its meaning. nullOpenMessageDialog
  // fills the same record, so the two lists must change together.
  const Text texts[6] = {d->title, d->message, d->informativeText, d->primaryButton, d->secondaryButton, d->tertiaryButton};
  for (int i = 0; i < 6; ++i) s.lastMessageDialog.texts[i] = std::string(texts[i].view());
  s.lastMessageDialog.style = d->style;
  s.lastMessageDialog.closeAnswersSecondary = d->closeAnswersSecondary;
  *button = s.config.messageDialogButton;
  // The answer is the configured button, given at once. Neither dialogAnswers nor
  // openMessageDialogs plays a part here.
  ++s.messageDialogs;
  return logged(s, "showMessageDialog", "", PlatformError::Success);
}

PlatformError nullOpenMessageDialog(void* ctx, const MessageDialog* d, const MessageDialogReply* reply,
                                    std::uint64_t* dialogId) {
  NullPlatformState& s = stateOf(ctx);
  *dialogId = 0;
  const Text texts[6] = {d->title, d->message, d->informativeText, d->primaryButton, d->secondaryButton, d->tertiaryButton};
  for (int i = 0; i < 6; ++i) s.lastMessageDialog.texts[i] = std::string(texts[i].view());
  s.lastMessageDialog.style = d->style;
  s.lastMessageDialog.closeAnswersSecondary = d->closeAnswersSecondary;
  // The serial is raised before use, so the first dialog gets id 1, not the 0 written above. The
  // reply is copied and waits here until answerOpenMessageDialog calls it or
  // nullCloseMessageDialog drops it; what its context points to must last that long.
  s.openMessageDialogs.push_back({++s.messageDialogSerial, *reply});
  *dialogId = s.messageDialogSerial;
  ++s.messageDialogs;
  return logged(s, "openMessageDialog", "", PlatformError::Success);
}

PlatformError nullCloseMessageDialog(void* ctx, std::uint64_t dialogId) {
  NullPlatformState& s = stateOf(ctx);
  // The reply is dropped without being called. An id that is unknown or already answered removes
  // nothing, and the operation still succeeds.
  std::erase_if(s.openMessageDialogs, [&](const OpenMessageDialogEntry& e) { return e.id == dialogId; });
  return logged(s, "closeMessageDialog", "", PlatformError::Success);
}

// ---- notifications ----

PlatformError notificationImpl(NullPlatformState& s, const Notification* n) {
  // The chain stops at the first text that does not fit, before the table and the counter are
  // touched.
  if (!s.notificationTitle.assign(n->title.view()) || !s.notificationSubtitle.assign(n->subtitle.view()) ||
      !s.notificationBody.assign(n->body.view()) || !s.notificationId.assign(n->id.view()) ||
      !s.notificationActionLabel.assign(n->actionLabel.view()) ||
      !s.notificationActionCommand.assign(n->actionCommand.view())) {
    return PlatformError::NoSpaceLeft;
  }
  // A notification without an id is kept as the latest one and counted, but gets no table entry,
  // so a later one cannot replace it.
  if (!n->id.empty()) {
    NotificationEntry* chosen = nullptr;
    // The whole table is searched for the id before a free entry is taken; otherwise one id could
    // end up in two entries.
    for (NotificationEntry& r : s.notifications) {
      if (r.inUse && r.id.view() == n->id.view()) {
        chosen = &r;
        ++s.notificationReplacements;
        break;
      }
    }
    if (chosen == nullptr) {
      for (NotificationEntry& r : s.notifications) {
        if (!r.inUse) {
          chosen = &r;
          break;
        }
      }
    }
    // With all 16 entries in use, the running count picks the one to overwrite: at a count of 20
    // it is entry 4. Notifications without an id and replacements raise the count too, so the
    // entry picked need not be the oldest.
    if (chosen == nullptr) chosen = &s.notifications[s.notificationCounter % kMaxNotifications];
    chosen->inUse = true;
    chosen->id.assign(n->id.view());
    chosen->actionCommand.assign(n->actionCommand.view());
  }
  ++s.notificationCounter;
  return PlatformError::Success;
}

PlatformError nullShowNotification(void* ctx, const Notification* n) {
  NullPlatformState& s = stateOf(ctx);
  return logged(s, "showNotification", std::string(n->id.view()), notificationImpl(s, n));
}

// ---- trays ----

TrayEntry* findTray(NullPlatformState& s, std::uint32_t id) noexcept {
  for (TrayEntry& t : s.trays) {
    // inUse has to be checked as well, because a removed tray leaves its old id in the slot.
    if (t.inUse && t.id == id) return &t;
  }
  return nullptr;
}

PlatformError keepTrayTexts(TrayEntry& t, const TrayOptions& o) {
  if (!t.icon.assign(o.icon.view()) || !t.tooltip.assign(o.tooltip.view()) ||
      !t.primaryClickCommand.assign(o.primaryClickCommand.view()) || !t.altClickCommand.assign(o.altClickCommand.view()) ||
      !t.menuCommand.assign(o.menuCommand.view())) {
    return PlatformError::NoSpaceLeft;
  }
  // Set last, so visible changes only when all the texts fitted. Title, style and menu items are
  // not handled here; updateTrayImpl does those itself.
  t.visible = o.visible;
  return PlatformError::Success;
}

PlatformError setTrayMenuImpl(TrayEntry& t, const TrayMenuItem* items, std::size_t count) {
  // Checked before an entry is written, because t.items has room for kMaxTrayItems. A count of 0
  // is valid and empties the menu.
  if (count > kMaxTrayItems) return PlatformError::InvalidTrayOptions;
  for (std::size_t i = 0; i < count; ++i) {
    const TrayMenuItem& item = items[i];
    TrayItemEntry& e = t.items[i];
    if (item.segmentCount > 8) return PlatformError::InvalidTrayOptions;
    e.itemId = item.itemId;
    if (!e.label.assign(item.label.view()) || !e.command.assign(item.command.view()) ||
        !e.detail.assign(item.detail.view()) || !e.shortcutKey.assign(item.shortcutKey.view())) {
      return PlatformError::NoSpaceLeft;
    }
    // Segments are measured but not kept: at most 8 an item, with labels up to 64 bytes and
    // commands up to 128. Just their number is stored.
    for (std::size_t g = 0; g < item.segmentCount; ++g) {
      if (item.segments[g].label.size > 64 || item.segments[g].command.size > 128) return PlatformError::NoSpaceLeft;
    }
    e.segmentCount = item.segmentCount;
  }
  t.itemCount = count;
  return PlatformError::Success;
}

// The first use of an id creates the tray and later calls update it. With 8 trays in use, a new id
// answers UnsupportedService.
PlatformError updateTrayImpl(NullPlatformState& s, std::uint32_t id, const TrayOptions* o) {
  TrayEntry* t = findTray(s, id);
  if (t == nullptr) {
    for (TrayEntry& candidate : s.trays) {
      if (!candidate.inUse) {
        t = &candidate;
        break;
      }
    }
    if (t == nullptr) return PlatformError::UnsupportedService;
    *t = TrayEntry{};
    // The slot has just been cleared, so nothing of a removed tray shows through. findTray needs
    // both inUse and id to find the entry again.
    t->inUse = true;
    t->id = id;
    t->visible = true;
    ++s.trayCount;
    ++s.trayCreations;
  }
  if (const PlatformError e = keepTrayTexts(*t, *o); failed(e)) return e;
  // secondText stands in when the title is empty; with both empty, the stored title is emptied.
  const Text title = o->title.empty() ? o->secondText : o->title;
  if (!t->title.assign(title.view())) return PlatformError::NoSpaceLeft;
  std::memcpy(t->titleStyle, o->titleStyle, sizeof t->titleStyle);
  return setTrayMenuImpl(*t, o->items, o->itemCount);
}

PlatformError nullUpdateTray(void* ctx, std::uint32_t id, const TrayOptions* o) {
  NullPlatformState& s = stateOf(ctx);
  return logged(s, "updateTray", idText(id), updateTrayImpl(s, id, o));
}

// Goes through keepTrayTexts alone, so it changes the icon, tooltip, the three commands and the
// visible flag. The title, style and menu items in o are not read. Unlike nullUpdateTray it does
// not create a tray for an unknown id.
PlatformError nullSetTrayItems(void* ctx, std::uint32_t id, const TrayOptions* o) {
  NullPlatformState& s = stateOf(ctx);
  TrayEntry* t = findTray(s, id);
  return logged(s, "setTrayItems", idText(id), t == nullptr ? PlatformError::InvalidTrayOptions : keepTrayTexts(*t, *o));
}

PlatformError nullSetTrayMenu(void* ctx, std::uint32_t id, const TrayMenuItem* items, std::size_t count) {
  NullPlatformState& s = stateOf(ctx);
  TrayEntry* t = findTray(s, id);
  return logged(s, "setTrayMenu", idText(id), t == nullptr ? PlatformError::InvalidTrayOptions : setTrayMenuImpl(*t, items, count));
}

PlatformError nullSetTrayTitle(void* ctx, std::uint32_t id, Text title) {
  NullPlatformState& s = stateOf(ctx);
  TrayEntry* t = findTray(s, id);
  PlatformError e = PlatformError::Success;
  if (t == nullptr) e = PlatformError::InvalidTrayOptions;
  else if (!t->title.assign(title.view())) e = PlatformError::NoSpaceLeft;
  return logged(s, "setTrayTitle", idText(id), e);
}

// Writes to the same title store as nullSetTrayTitle, so the later of the two calls wins. A null
// style keeps the earlier style; any other must point to at least 16 bytes.
PlatformError nullSetTrayStatus(void* ctx, std::uint32_t id, Text status, const std::uint8_t* style) {
  NullPlatformState& s = stateOf(ctx);
  TrayEntry* t = findTray(s, id);
  PlatformError e = PlatformError::Success;
  if (t == nullptr) e = PlatformError::InvalidTrayOptions;
  else if (!t->title.assign(status.view())) e = PlatformError::NoSpaceLeft;
  else if (style != nullptr) std::memcpy(t->titleStyle, style, sizeof t->titleStyle);
  return logged(s, "setTrayStatus", idText(id), e);
}

PlatformError nullRemoveTrayIcon(void* ctx, std::uint32_t id) {
  NullPlatformState& s = stateOf(ctx);
  // Removing an unknown id changes nothing and still succeeds. The slot is only marked free: its
  // texts stay until updateTrayImpl clears it for a new tray.
  if (TrayEntry* t = findTray(s, id)) {
    t->inUse = false;
    t->itemCount = 0;
    --s.trayCount;
    ++s.trayRemovals;
  }
  return logged(s, "removeTrayIcon", idText(id), PlatformError::Success);
}

// ---- shell ----

PlatformError keepShellText(NullPlatformState& s, Store<4096>& store, std::string_view op, Text text) {
  // Emptied first because a failed assign leaves the store unchanged. After a text that does not
  // fit, the store is then empty instead of showing the text of an earlier call.
  store.length = 0;
  // The log line takes at most the first 256 bytes, while the store keeps the whole text.
  return logged(s, op, std::string(text.view().substr(0, 256)), store.assign(text.view()) ? PlatformError::Success : PlatformError::NoSpaceLeft);
}

PlatformError nullOpenUrl(void* ctx, Text url) {
  NullPlatformState& s = stateOf(ctx);
  if (s.failNextOpenUrl) {
    // Cleared as it is used, so one call fails and the next goes through. openedUrl keeps its
    // earlier text in that case.
    s.failNextOpenUrl = false;
    return logged(s, "openUrl", std::string(url.view().substr(0, 256)), PlatformError::UnsupportedService);
  }
  return keepShellText(s, s.openedUrl, "openUrl", url);
}
PlatformError nullRevealPath(void* ctx, Text path) { return keepShellText(stateOf(ctx), stateOf(ctx).revealedPath, "revealPath", path); }
PlatformError nullAddRecentDocument(void* ctx, Text path) {
  return keepShellText(stateOf(ctx), stateOf(ctx).recentDocument, "addRecentDocument", path);
}
PlatformError nullClearRecentDocuments(void* ctx) {
  NullPlatformState& s = stateOf(ctx);
  s.recentDocument.length = 0;
  ++s.recentClears;
  return logged(s, "clearRecentDocuments", "", PlatformError::Success);
}

// ---- timers ----

std::uint64_t monotonicNs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened to 64 bits before multiplying: 2 s and 5 ns give 2000000005. The monotonic clock is
  // not moved by changes to the wall clock, so due times stay right.
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Setting an id that already has an entry starts it afresh, cancelled or not: new interval, active
// again, and due one interval from now.
PlatformError setTimerImpl(NullPlatformState& s, std::uint64_t id, std::uint64_t intervalNs, bool repeat) {
  ++s.timerSets;
  // Released on return, so the mutex is free by the time nullSetTimer notifies loopWake and a
  // woken thread need not wait for it.
  std::lock_guard lock(s.loopMutex);
  TimerEntry* t = nullptr;
  for (std::size_t i = 0; i < s.timerCount; ++i) {
    if (s.timers[i].id == id) t = &s.timers[i];
  }
  if (t == nullptr) {
    // nullCancelTimer does not lower timerCount, so a cancelled id keeps its entry and can be set
    // again even when the table is full.
    if (s.timerCount == kMaxTimers) return PlatformError::UnsupportedService;
    t = &s.timers[s.timerCount++];
  }
  *t = TimerEntry{id, intervalNs, repeat, true, monotonicNs() + intervalNs};
  return PlatformError::Success;
}

PlatformError nullSetTimer(void* ctx, std::uint64_t id, std::uint64_t intervalNs, bool repeat) {
  NullPlatformState& s = stateOf(ctx);
  const PlatformError e = setTimerImpl(s, id, intervalNs, repeat);
  s.loopWake.notify_all();
  return logged(s, "setTimer", idText(id), e);
}

PlatformError nullCancelTimer(void* ctx, std::uint64_t id) {
  NullPlatformState& s = stateOf(ctx);
  {
    // The inner braces end the lock before the log line is written. Cancelling an unknown id
    // changes no timer, but is counted and succeeds.
    std::lock_guard lock(s.loopMutex);
    for (std::size_t i = 0; i < s.timerCount; ++i) {
      if (s.timers[i].id == id) s.timers[i].active = false;
    }
    ++s.timerCancels;
  }
  return logged(s, "cancelTimer", idText(id), PlatformError::Success);
}

// ---- navigation, menus, shortcuts ----

PlatformError nullSetNavigationPolicy(void* ctx, const NavigationPolicy*) {
  // Just notes that a policy was given; its content is neither read nor kept.
  stateOf(ctx).navigationPolicySet = true;
  return PlatformError::Success;
}

PlatformError nullSetMenuBar(void* ctx, const MenuRecord* menus, std::size_t count) {
  NullPlatformState& s = stateOf(ctx);
  // Checked first, so a refused menu bar leaves the earlier counts in place. Of an accepted one,
  // the number of menus and the sum of their items are kept.
  if (const PlatformError e = validateMenuBar(menus, count); failed(e)) return e;
  s.menuCount = count;
  s.menuItemCount = 0;
  for (std::size_t m = 0; m < count; ++m) s.menuItemCount += menus[m].itemCount;
  return PlatformError::Success;
}

PlatformError nullSetShortcuts(void* ctx, const ShortcutRecord* shortcuts, std::size_t count) {
  NullPlatformState& s = stateOf(ctx);
  if (count > kMaxShortcuts) return PlatformError::InvalidShortcut;
  // All records are checked before the first is copied, so one bad shortcut leaves the whole
  // earlier set in force.
  for (std::size_t i = 0; i < count; ++i) {
    if (const PlatformError e = validateShortcut(shortcuts[i]); failed(e)) return e;
  }
  std::copy_n(shortcuts, count, s.shortcuts);
  s.shortcutCount = count;
  return PlatformError::Success;
}

// ---- date formatting ----

// Days since 1970-01-01 to the proleptic Gregorian civil date.
void civilFromDays(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) noexcept {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years that begin in March, the leap day is the
  // last day of its year. The steps below follow z = 0, which becomes 719468 here.
  z += 719'468;
  // An era is 400 years or 146097 days. Taking off 146096 first makes a negative z round down: -1
  // gives era -1, not 0. 719468 gives era 4 and leaves day 135080 of it.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // The corrections take out the leap days before the division by 365: 135080 - 92 + 3 - 0 is
  // 134991, which gives year 369 of the era.
  const unsigned yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  // Day within the March year, from 0: 135080 - (134685 + 92 - 3) is 306.
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on have 31, 30, 31, 30 and 31 days, 153 in all, and the pattern
  // repeats. Day 306 gives 1532 / 153 = 10, which is January counted from March as 0, and the day
  // becomes 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March year that began the year before, hence the 1: 369 +
  // 1600 + 1 is 1970.
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Plain division cuts towards zero; this rounds down, so -1 by 1000 gives -1 and the last
// millisecond before 1970 falls in the second before it. b must not be 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

PlatformError nullFormatLocalDateTime(void* ctx, std::int64_t timestampMs, std::uint8_t style, char* buffer,
                                      std::size_t capacity, Text* out) {
  const NullPlatformState& s = stateOf(ctx);
  *out = Text(nullptr, 0);
  // The offset is added before the split into days, so it can change the date as well: with 330
  // minutes, timestamp 0 becomes 05:30:00 on 1970-01-01.
  const std::int64_t seconds = floorDiv(timestampMs, 1000) + std::int64_t{s.config.utcOffsetMinutes} * 60;
  const std::int64_t days = floorDiv(seconds, 86'400);
  // Because days was rounded down, this is 0 to 86399 before 1970 too. Timestamp -1 without an
  // offset gives day -1 and second 86399, which is 1969-12-31 23:59:59.
  const std::int64_t secondOfDay = seconds - days * 86'400;
  std::int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  // Holds the year to four digits, so the longest form has 19 characters and fits text, and the
  // casts of year to int stay in range.
  if (year < 1 || year > 9'999) return PlatformError::InvalidTimestamp;
  char text[32];
  const int hours = static_cast<int>(secondOfDay / 3600), minutes = static_cast<int>(secondOfDay / 60 % 60),
            secs = static_cast<int>(secondOfDay % 60);
  int n;
  // Style 0 gives the date, 1 the time, and any other value both.
  if (style == 0) n = std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(year), month, day);
  else if (style == 1) n = std::snprintf(text, sizeof text, "%02d:%02d:%02d", hours, minutes, secs);
  else n = std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(year), month, day, hours, minutes, secs);
  return copyOut(std::string_view(text, static_cast<std::size_t>(n)), buffer, capacity, out);
}

// ---- audio and video ----

std::uint64_t audioDuration(const NullPlatformConfig& c, std::string_view path) noexcept {
  for (std::size_t i = 0; i < c.audioTableCount; ++i) {
    // The first matching suffix wins, so "song.mp3" has to stand before ".mp3" in the table to
    // have any effect.
    if (path.ends_with(c.audioTable[i].suffix.view())) return c.audioTable[i].durationMs;
  }
  return 120'000;
}

PlatformError nullLoadAudio(void* ctx, Text path) {
  NullPlatformState& s = stateOf(ctx);
  // Equals the size of audioSource, so the assign below has room. Both checks come before the
  // first change, so a refused load leaves the earlier audio as it was.
  if (path.size > 1024) return PlatformError::AudioPathTooLarge;
  if (!s.config.audioFilePresent) return PlatformError::AudioSourceNotFound;
  s.audioSource.assign(path.view());
  s.audioLoaded = s.audioHasSource = true;
  s.audioPlaying = s.audioPending = false;
  s.audioPositionMs = 0;
  s.audioDurationMs = audioDuration(s.config, path.view());
  return PlatformError::Success;
}

PlatformError nullLoadAudioUrl(void* ctx, Text address, Text cachePath, std::uint64_t, std::uint8_t* pending) {
  NullPlatformState& s = stateOf(ctx);
  *pending = 0;
  if (address.size > 1024) return PlatformError::AudioPathTooLarge;
  const std::uint64_t hash = platform::hash::wyhash(address.view());
  // A cached address counts only when a cache path is given too. The configured hashes must come
  // from the same hash with the same seed, or nothing matches.
  const bool cached = !cachePath.empty() &&
                      std::find(s.config.cachedAddressHashes, s.config.cachedAddressHashes + s.config.cachedAddressCount,
                                hash) != s.config.cachedAddressHashes + s.config.cachedAddressCount;
  s.audioSource.assign(address.view());
  s.audioLoaded = s.audioHasSource = true;
  s.audioPlaying = false;
  s.audioPositionMs = 0;
  s.audioPending = !cached;
  // A download starts only for an address that is not cached when there is a path to keep it at.
  // Without a cache path the audio is pending, but no download is noted.
  s.audioDownloadStarted = !cachePath.empty() && !cached;
  s.audioDurationMs = audioDuration(s.config, address.view());
  *pending = cached ? 0 : 1;
  return PlatformError::Success;
}

PlatformError nullPlayAudio(void* ctx) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.audioLoaded) return PlatformError::InvalidAudioOptions;
  s.audioPlaying = true;
  return PlatformError::Success;
}
PlatformError nullPauseAudio(void* ctx) {
  // Needs no loaded audio, unlike play and seek: with nothing loaded it still succeeds.
  stateOf(ctx).audioPlaying = false;
  return PlatformError::Success;
}
PlatformError nullStopAudio(void* ctx) {
  NullPlatformState& s = stateOf(ctx);
  s.audioHasSource = s.audioLoaded = s.audioPlaying = s.audioPending = s.audioDownloadStarted = false;
  s.audioPositionMs = s.audioDurationMs = 0;
  s.audioSource.length = 0;
  return PlatformError::Success;
}
PlatformError nullSeekAudio(void* ctx, std::uint64_t ms) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.audioLoaded) return PlatformError::InvalidAudioOptions;
  // A seek past the end stops at the end: 130000 in audio of 120000 ms gives 120000.
  s.audioPositionMs = std::min(ms, s.audioDurationMs);
  return PlatformError::Success;
}
PlatformError nullSetAudioVolume(void* ctx, float gain) {
  // Kept as given; loading and stopping leave it alone, so it carries over to the next source.
  stateOf(ctx).audioVolume = gain;
  return PlatformError::Success;
}

// Puts the two control values back to 0 but leaves videoVolume, which carries over from one video
// to the next.
void clearVideo(NullPlatformState& s) noexcept {
  s.videoLoaded = s.videoPlaying = s.videoStreamed = s.videoMetadataKnown = false;
  s.videoPositionMs = s.videoDurationMs = s.videoWidth = s.videoHeight = 0;
  s.videoControl6 = s.videoControl7 = 0;
  s.videoSource.length = 0;
}

PlatformError loadVideoImpl(NullPlatformState& s, const VideoSource* source, bool streamed) {
  // Cleared before the checks, so after a refused load no video is loaded, whereas a refused audio
  // load keeps the earlier source.
  clearVideo(s);
  if (source->path.size > 1024) return PlatformError::VideoPathTooLarge;
  // The configured presence flag applies to plain loads; a streamed source is accepted without it.
  if (!streamed && !s.config.videoSourcePresent) return PlatformError::VideoSourceNotFound;
  s.videoSource.assign(source->path.view());
  s.videoLoaded = true;
  s.videoStreamed = streamed;
  s.videoDurationMs = 60'000;
  s.videoWidth = 640;
  s.videoHeight = 360;
  // The first entry whose suffix matches replaces all three defaults; without a match the video
  // stays one minute long at 640 by 360.
  for (std::size_t i = 0; i < s.config.videoTableCount; ++i) {
    const VideoTableEntry& v = s.config.videoTable[i];
    if (source->path.view().ends_with(v.suffix.view())) {
      s.videoDurationMs = v.durationMs;
      s.videoWidth = v.width;
      s.videoHeight = v.height;
      break;
    }
  }
  s.videoMetadataKnown = true;
  return PlatformError::Success;
}

PlatformError nullLoadVideo(void* ctx, const VideoSource* source) { return loadVideoImpl(stateOf(ctx), source, false); }
// Differs from nullLoadVideo in the streamed flag alone. Both leave videoPlaying false;
// nullResumeVideo sets it.
PlatformError nullPlayVideo(void* ctx, const VideoSource* source) { return loadVideoImpl(stateOf(ctx), source, true); }
PlatformError nullResumeVideo(void* ctx) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.videoLoaded) return PlatformError::InvalidVideoOptions;
  s.videoPlaying = true;
  return PlatformError::Success;
}
PlatformError nullPauseVideo(void* ctx) {
  stateOf(ctx).videoPlaying = false;
  return PlatformError::Success;
}
PlatformError nullUnloadVideo(void* ctx) {
  clearVideo(stateOf(ctx));
  return PlatformError::Success;
}
PlatformError nullSeekVideo(void* ctx, std::uint64_t ms) {
  NullPlatformState& s = stateOf(ctx);
  if (!s.videoLoaded) return PlatformError::InvalidVideoOptions;
  s.videoPositionMs = std::min(ms, s.videoDurationMs);
  return PlatformError::Success;
}
PlatformError nullSetVideoVolume(void* ctx, float volume) {
  stateOf(ctx).videoVolume = volume;
  return PlatformError::Success;
}
PlatformError nullVideoControl6(void* ctx, std::uint8_t v) {
  stateOf(ctx).videoControl6 = v;
  return PlatformError::Success;
}
PlatformError nullVideoControl7(void* ctx, std::uint8_t v) {
  stateOf(ctx).videoControl7 = v;
  return PlatformError::Success;
}

PlatformError nullStartCapture(void* ctx, std::uint8_t slot, AudioCaptureFormat format, const AudioCaptureCallback* cb) {
  NullPlatformState& s = stateOf(ctx);
  // Slot 0 needs the microphone flag and slot 1 the system audio flag. The check belongs here
  // because fillServiceSlots installs this function when either flag is set.
  if (slot > 1 || (slot == 0 && !s.config.microphone) || (slot == 1 && !s.config.systemAudio)) {
    return PlatformError::UnsupportedService;
  }
  auto& capture = s.captures[slot];
  capture.callback = *cb;
  capture.format = format;
  capture.active = true;
  ++capture.count;
  // Decides only whether the callback is called. With another format the capture still becomes
  // active and the operation succeeds.
  const bool validFormat = (format.sampleRate == 16'000 || format.sampleRate == 24'000 || format.sampleRate == 48'000) &&
                           (format.channels == 1 || format.channels == 2);
  // The callback runs inside this call, after the capture entry is complete, so a callback that
  // calls nullStopCapture finds the capture active and its change is not overwritten.
  if (cb->callback != nullptr && validFormat) {
    const AudioCapturePacket started{slot, 0, nullptr, 0};
    (void)cb->callback(cb->userData, cb->tag, &started);  // the answer is ignored: nothing more is captured
  }
  return PlatformError::Success;
}

PlatformError nullStopCapture(void* ctx, std::uint8_t slot) {
  NullPlatformState& s = stateOf(ctx);
  if (slot > 1) return PlatformError::UnsupportedService;
  // Dropping the callback also lets go of the caller's userData. count rises on a stop as well as
  // on a start, so one start and one stop give 2.
  s.captures[slot].callback = AudioCaptureCallback{};
  s.captures[slot].active = false;
  ++s.captures[slot].count;
  return PlatformError::Success;
}

}  // namespace

// Leaves a null table with count and capacity 0, so calling it again frees nothing twice. It takes
// the credential lock itself, so the caller must not hold it.
void releaseCredentials(NullPlatformState& s) noexcept {
  CredentialLock lock(s);
  for (std::size_t i = 0; i < s.credentialCount; ++i) {
    std::free(s.credentials[i].key);
    wipeAndFree(s.credentials[i].secret, s.credentials[i].secretLength);
  }
  std::free(s.credentials);
  s.credentials = nullptr;
  s.credentialCount = s.credentialCapacity = 0;
  s.credentialsReleased = true;
}

bool answerOpenMessageDialog(NullPlatformState& s, std::uint32_t button) {
  if (s.openMessageDialogs.empty()) return false;
  // Copied out and erased before the reply is called, because the reply may open or close dialogs
  // and so change the vector. A reply without a function is still taken down and answers true.
  const OpenMessageDialogEntry open = s.openMessageDialogs.front();
  s.openMessageDialogs.erase(s.openMessageDialogs.begin());
  if (open.reply.answered != nullptr) open.reply.answered(open.reply.context, open.id, button);
  return true;
}

// Slots whose capability flag is off are not written, so they keep what the caller put there; they
// read as null only if slots started out cleared.
void fillServiceSlots(const NullPlatformConfig& c, PlatformSlots& slots) noexcept {
  slots.readClipboardText = nullReadClipboardText;
  slots.writeClipboardText = nullWriteClipboardText;
  slots.readClipboardData = nullReadClipboardData;
  slots.writeClipboardData = nullWriteClipboardData;
  slots.showOpenDialog = nullShowOpenDialog;
  slots.showSaveDialog = nullShowSaveDialog;
  slots.showMessageDialog = nullShowMessageDialog;
  slots.openMessageDialog = nullOpenMessageDialog;
  slots.closeMessageDialog = nullCloseMessageDialog;
  slots.showNotification = nullShowNotification;
  slots.setCredential = nullSetCredential;
  slots.getCredential = nullGetCredential;
  slots.deleteCredential = nullDeleteCredential;
  slots.formatLocalDateTime = nullFormatLocalDateTime;
  slots.openUrl = nullOpenUrl;
  slots.revealPath = nullRevealPath;
  slots.addRecentDocument = nullAddRecentDocument;
  slots.clearRecentDocuments = nullClearRecentDocuments;
  slots.updateTray = nullUpdateTray;
  slots.setTrayItems = nullSetTrayItems;
  slots.setTrayMenu = nullSetTrayMenu;
  slots.setTrayTitle = nullSetTrayTitle;
  slots.setTrayStatus = nullSetTrayStatus;
  slots.removeTrayIcon = nullRemoveTrayIcon;
  slots.setNavigationPolicy = nullSetNavigationPolicy;
  slots.setMenuBar = nullSetMenuBar;
  slots.setShortcuts = nullSetShortcuts;
  slots.setTimer = nullSetTimer;
  slots.cancelTimer = nullCancelTimer;
  if (c.audio) {
    slots.loadAudio = nullLoadAudio;
    slots.playAudio = nullPlayAudio;
    slots.pauseAudio = nullPauseAudio;
    slots.stopAudio = nullStopAudio;
    slots.seekAudio = nullSeekAudio;
    slots.setAudioVolume = nullSetAudioVolume;
    // Streaming depends on audio: the streaming flag alone sets no slot.
    if (c.streaming) slots.loadAudioUrl = nullLoadAudioUrl;
  }
  // One pair of functions serves both capture sources, so either flag installs it and the slot
  // argument tells the sources apart.
  if (c.microphone || c.systemAudio) {
    slots.startMicrophoneCapture = nullStartCapture;
    slots.stopMicrophoneCapture = nullStopCapture;
  }
  if (c.video) {
    slots.loadVideo = nullLoadVideo;
    slots.playVideo = nullPlayVideo;
    slots.resumeVideo = nullResumeVideo;
    slots.pauseVideo = nullPauseVideo;
    slots.unloadVideo = nullUnloadVideo;
    slots.seekVideo = nullSeekVideo;
    slots.setVideoVolume = nullSetVideoVolume;
    slots.videoControl6 = nullVideoControl6;
    slots.videoControl7 = nullVideoControl7;
  }
}

}  // namespace ui::null_platform
