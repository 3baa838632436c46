/*
 * Turns test steps into JavaScript run in the page and reads the answers back as JSON text.
 * Selectors and texts are quoted by jsString, eval runs the script, and stringValue unwraps string
 * answers. The steps that go through window.__drive need installHelpers to have run in the current
 * document, while fill and submit carry their own code. Bridge calls are asynchronous, so they
 * leave their result in a page-side slot that waitFor polls, pumping the GLib loop between looks.
 */
#include "tests/e2e/workbench/page_driver.h"

#include <glib.h>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "ui/host_gtk/host.h"

namespace orvane_e2e {
namespace {

// Installing twice in one document keeps the first object and its pending calls; a reload drops
// both. A slot in calls is null while its promise is pending, then an object whose value is a
// string: the result's JSON or the error's message. The value setter comes from the prototype,
// which bypasses a value property defined on the element itself. The snapshot joins its chunks as
// bytes before decoding, since a UTF-8 character may be split between two, and starts over on
// StaleSnapshot, 20 attempts in all.
constexpr std::string_view kHelpers = R"JS(
(function () {
  if (window.__drive) return true;
  const d = { calls: {} };
  d.el = (sel) => document.querySelector(sel);
  d.click = (sel) => {
    const el = d.el(sel);
    if (!el || el.disabled) return false;
    el.click();
    return true;
  };
  d.type = (sel, text) => {
    const el = d.el(sel);
    if (!el) return false;
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return true;
  };
  d.text = (sel) => {
    const el = d.el(sel);
    return el ? el.textContent : null;
  };
  d.invoke = (id, command, payload) => {
    d.calls[id] = null;
    window.orbel.invoke(command, payload).then(
      (r) => { d.calls[id] = { ok: true, value: JSON.stringify(r === undefined ? null : r) }; },
      (e) => { d.calls[id] = { ok: false, value: String(e && e.message) }; });
    return true;
  };
  // A whole snapshot pulled through the page's bridge object, for the seeding steps that need
  // the revisions the page does not show.
  d.snapshot = (id) => {
    d.calls[id] = null;
    const pull = async () => {
      for (let attempt = 0; attempt < 20; ++attempt) {
        try {
          const head = await window.orbel.invoke("orvane.workbench.snapshot", {});
          const parts = [];
          for (let off = 0; off < head.bytes;) {
            const c = await window.orbel.invoke("orvane.workbench.snapshot.chunk", { snapshotId: head.snapshotId, offset: String(off) });
            const bin = atob(c.data);
            const bytes = new Uint8Array(bin.length);
            for (let i = 0; i < bin.length; ++i) bytes[i] = bin.charCodeAt(i);
            parts.push(bytes);
            off += c.bytes;
          }
          const all = new Uint8Array(head.bytes);
          let o = 0;
          for (const p of parts) { all.set(p, o); o += p.length; }
          return new TextDecoder().decode(all);
        } catch (e) {
          if (!(e && e.message === "StaleSnapshot")) throw e;
        }
      }
      throw new Error("StaleSnapshot");
    };
    pull().then((t) => { d.calls[id] = { ok: true, value: t }; }, (e) => { d.calls[id] = { ok: false, value: String(e && e.message) }; });
    return true;
  };
  Object.defineProperty(window, "__drive", { value: d });
  return true;
})()
)JS";

}  // namespace

// A JSON null, which the page's helpers answer when no element matches, ends as nothing, just like
// an evaluation that failed.
std::optional<std::string> stringValue(const std::optional<std::string>& json) {
  if (!json) return std::nullopt;
  auto v = platform::json::parse(*json);
  if (!v || !v->isString()) return std::nullopt;
  return std::string(*v->asString());
}

std::string jsString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  // Line and paragraph separators end a JavaScript string literal in older engines.
  std::string safe;
  // Near the end compare sees fewer than three bytes and cannot match, so out[i + 2] stays in
  // range. On a match, i += 2 and the loop's own step pass over all three bytes.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 3, "\xE2\x80\xA8") == 0 || out.compare(i, 3, "\xE2\x80\xA9") == 0) {
      safe += out[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      safe += out[i];
    }
  }
  return safe + "\"";
}

std::optional<std::string> PageDriver::eval(std::string_view script) {
  return ui::host_gtk::evaluateScriptForTesting(host_, 1, "main", script);
}

// Other sources' callbacks run inside this call, so page and application state may have changed
// when it returns, and a slow callback can stretch the wait beyond ms.
void PageDriver::pump(int ms) {
  // The loop blocks until a source is ready, as the application's own loop does, and a timer
  // ends the wait: a message of the page or a worker's wake is handled as it arrives, not after
  // a sleep.
  bool expired = false;
  g_timeout_add(
      static_cast<guint>(ms > 0 ? ms : 0),
      [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        // The timer must fire once and go: it points at a local of pump, which returns only after
        // the flag is set.
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!expired) g_main_context_iteration(nullptr, TRUE);
}

// The text is wrapped in return (...), so it must be one expression, not statements. An exception
// counts as not yet true, so callers may read through an element that does not exist yet.
bool PageDriver::waitFor(std::string_view expression, int timeoutMs, std::string_view what) {
  // The monotonic clock counts microseconds: 10'000 ms becomes 10'000'000.
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeoutMs) * 1000;
  const std::string script = "!!(function(){try{return (" + std::string(expression) + ");}catch(e){return false;}})()";
  for (;;) {
    if (auto v = eval(script); v && *v == "true") return true;
    // The deadline is checked after the evaluation, so even a timeout of 0 looks once, and the
    // last pump is followed by one more look.
    if (g_get_monotonic_time() >= end) break;
    pump(50);
  }
  failure_ = "timed out waiting for " + std::string(what);
  return false;
}

bool PageDriver::installHelpers() {
  auto v = eval(kHelpers);
  return v && *v == "true";
}

bool PageDriver::click(std::string_view selector) {
  auto v = eval("window.__drive.click(" + jsString(selector) + ")");
  if (v && *v == "true") return true;
  failure_ = "cannot click " + std::string(selector);
  return false;
}

bool PageDriver::type(std::string_view selector, std::string_view text) {
  auto v = eval("window.__drive.type(" + jsString(selector) + "," + jsString(text) + ")");
  if (v && *v == "true") return true;
  failure_ = "cannot type into " + std::string(selector);
  return false;
}

// An element without text gives an empty string; nothing means no match or a failed evaluation.
// Neither sets failure_.
std::optional<std::string> PageDriver::text(std::string_view selector) {
  return stringValue(eval("window.__drive.text(" + jsString(selector) + ")"));
}

// payloadJson goes into the script unquoted, as a JavaScript expression, so it must already be
// well-formed JSON.
std::optional<std::string> PageDriver::invoke(std::string_view command, std::string_view payloadJson, int timeoutMs) {
  // The counter is shared with workbenchSnapshot and never goes back, so a late reply to a call
  // that timed out lands in its own slot, not in a newer call's.
  const std::string id = "c" + std::to_string(nextCall_++);
  auto started = eval("window.__drive.invoke(" + jsString(id) + "," + jsString(command) + "," + std::string(payloadJson) + ")");
  if (!started || *started != "true") {
    failure_ = "cannot invoke " + std::string(command);
    return std::nullopt;
  }
  const std::string slot = "window.__drive.calls[" + jsString(id) + "]";
  // If the document is reloaded meanwhile, the slot is gone, the expression throws, and the wait
  // runs to its timeout.
  if (!waitFor(slot + " !== null", timeoutMs, "the reply of " + std::string(command))) return std::nullopt;
  auto ok = eval(slot + ".ok");
  // The result was stringified in the page and eval encodes it again; stringValue removes that
  // outer layer, leaving the result's own JSON.
  auto value = stringValue(eval(slot + ".value"));
  if (!ok || !value) return std::nullopt;
  // No JSON text begins with "!", so a caller can tell an error from a result by the first
  // character.
  return *ok == "true" ? *value : "!" + *value;
}

std::optional<std::string> PageDriver::workbenchSnapshot(int timeoutMs) {
  const std::string id = "s" + std::to_string(nextCall_++);
  auto started = eval("window.__drive.snapshot(" + jsString(id) + ")");
  if (!started || *started != "true") {
    failure_ = "cannot pull a snapshot";
    return std::nullopt;
  }
  const std::string slot = "window.__drive.calls[" + jsString(id) + "]";
  if (!waitFor(slot + " !== null", timeoutMs, "a snapshot")) return std::nullopt;
  auto ok = eval(slot + ".ok");
  auto value = stringValue(eval(slot + ".value"));
  // Unlike invoke, a rejected pull is a failure here: its message goes to failure_, not to the
  // caller as text.
  if (!ok || !value || *ok != "true") {
    failure_ = "snapshot pull failed: " + value.value_or("?");
    return std::nullopt;
  }
  return value;
}

bool PageDriver::dropFiles(const std::vector<std::string>& paths) {
  if (ui::host_gtk::dropFilesForTesting(host_, 1, paths)) return true;
  failure_ = "the drop aid took no drop";
  return false;
}

// Works on select elements too, which type does not, and needs no installed helpers. A disabled
// field is still set.
bool PageDriver::fill(std::string_view selector, std::string_view value) {
  auto v = eval("(() => { const el = document.querySelector(" + jsString(selector) + "); if (!el) return false;"
                " const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype :"
                " el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
                " Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, " + jsString(value) + ");"
                " el.dispatchEvent(new Event('input', {bubbles: true})); el.dispatchEvent(new Event('change', {bubbles: true}));"
                " return true; })()");
  if (v && *v == "true") return true;
  failure_ = "cannot fill " + std::string(selector);
  return false;
}

// requestSubmit runs the form's validation and fires its submit event, which form.submit() would
// skip. True means the form was found, not that the submission went through.
bool PageDriver::submit(std::string_view formSelector) {
  auto v = eval("(() => { const f = document.querySelector(" + jsString(formSelector) + "); if (!f) return false;"
                " f.requestSubmit(); return true; })()");
  if (v && *v == "true") return true;
  failure_ = "cannot submit " + std::string(formSelector);
  return false;
}

std::string PageDriver::snapshotPng() { return ui::host_gtk::snapshotWebViewForTesting(host_, 1, "main"); }

}  // namespace orvane_e2e
