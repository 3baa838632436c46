/*
 * Builds the JavaScript that the host runs in a page: two scripts put in place per document, and
 * short ones made for each reply or event. A request starts in the page's invoke, which posts the
 * token and a JSON text and keeps a promise under an id; the native reply comes back through
 * _complete with that id and settles it. A reply can travel in two ways, as script source from
 * completionScript or as a string for JSON.parse, and deliversAsParsedArgument decides between
 * them. Events go one way, through emitScript to _emit. The functions hold no state of their own,
 * so the only thing linking calls is the pending map inside the page.
 */
#include "ui/host_gtk/bridge_script.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/json/utf8.h"

namespace ui::host_gtk {
namespace {

// invoke stores the promise's functions in pending before it posts, so a reply finds them, and
// takes them out again if the post throws. complete deletes the entry before settling it, so a
// second reply with the same id, or one with an unknown id, does nothing. emit walks a copy of the
// listener set, so a callback may call off while the walk runs. The argument checks of the
// wrappers throw a TypeError at once, whereas a bad command name given to invoke comes back as a
// rejected promise. SENDER_TOKEN stands where a string expression is needed.
constexpr std::string_view kBridgeScript = R"JS((function () {
  'use strict';
  if (window.orbel && window.orbel.invoke && window.orbel.on && window.orbel._emit) return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  function post(text) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (!handlers || !handlers.orbel || typeof handlers.orbel.postMessage !== 'function') {
      throw new Error('durezi-zad bridge transport is unavailable');
    }
    handlers.orbel.postMessage(SENDER_TOKEN + text);
  }
  function invoke(command, payload) {
    if (typeof command !== 'string' || command.length === 0) {
      return Promise.reject(new TypeError('command must be a non-empty string'));
    }
    var id = String(nextId);
    nextId += 1;
    var text = JSON.stringify({ id: id, command: command, payload: payload === undefined ? null : payload });
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(text);
      } catch (error) {
        pending.delete(id);
        reject(error);
      }
    });
  }
  function complete(response) {
    var id = response && response.id !== undefined && response.id !== null ? String(response.id) : '';
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    if (response.ok === true) {
      entry.resolve(response.result === undefined ? null : response.result);
      return;
    }
    var failure = response.error || {};
    var error = new Error(failure.message || 'Native command failed');
    error.code = failure.code || 'internal_error';
    entry.reject(error);
  }
  function on(name, callback) {
    if (typeof callback !== 'function') throw new TypeError('callback must be a function');
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    set.add(callback);
    return function () { off(name, callback); };
  }
  function off(name, callback) {
    var set = listeners.get(name);
    if (!set) return;
    set.delete(callback);
    if (set.size === 0) listeners.delete(name);
  }
  function emit(name, detail) {
    var set = listeners.get(name);
    if (set) Array.from(set).forEach(function (callback) { callback(detail); });
    window.dispatchEvent(new CustomEvent('durezi-zad:' + name, { detail: detail }));
  }
  function nonEmpty(value, name) {
    if (typeof value !== 'string' || value.length === 0) throw new TypeError(name + ' must be a non-empty string');
    return value;
  }
  function str(value, name) {
    if (typeof value !== 'string') throw new TypeError(name + ' must be a string');
    return value;
  }
  function finite(value, name) {
    if (typeof value !== 'number' || !isFinite(value)) throw new TypeError(name + ' must be a finite number');
    return value;
  }
  function pick(value, key) { return typeof value === 'string' ? value : (value ? value[key] : undefined); }
  function sel(value) { return typeof value === 'number' ? { id: value } : { label: String(value) }; }
  function windowId(options, out) {
    if (options.windowId === undefined) return;
    var id = options.windowId;
    if (typeof id !== 'number' || !isFinite(id) || id < 0 || Math.floor(id) !== id) {
      throw new TypeError('windowId must be a non-negative integer');
    }
    out.windowId = id;
  }
  function frameOf(options, required) {
    var source = options.frame !== undefined ? options.frame : options;
    if (!required && options.frame === undefined && options.x === undefined && options.y === undefined &&
        options.width === undefined && options.height === undefined) return undefined;
    source = source || {};
    return {
      x: source.x === undefined ? 0 : finite(source.x, 'frame.x'),
      y: source.y === undefined ? 0 : finite(source.y, 'frame.y'),
      width: finite(source.width, 'frame.width'),
      height: finite(source.height, 'frame.height')
    };
  }
  function copy(source, out, keys) {
    keys.forEach(function (key) { if (source[key] !== undefined) out[key] = source[key]; });
    return out;
  }
  function webviewBase(options) {
    options = options || {};
    var out = {};
    if (options.label !== undefined) out.label = nonEmpty(options.label, 'label');
    windowId(options, out);
    return out;
  }
  function webviewHandle(info) {
    var base = { label: info && info.label, windowId: info && info.windowId };
    return Object.freeze(Object.assign({}, info, {
      setFrame: function (frame) { return webviews.setFrame(Object.assign({}, base, { frame: frame })); },
      navigate: function (url) { return webviews.navigate(Object.assign({}, base, { url: url })); },
      setZoom: function (zoom) { return webviews.setZoom(Object.assign({}, base, { zoom: zoom })); },
      setLayer: function (layer) { return webviews.setLayer(Object.assign({}, base, { layer: layer })); },
      close: function () { return webviews.close(base); }
    }));
  }
  function viewBase(options, labelRequired) {
    options = options || {};
    var out = {};
    if (labelRequired || options.label !== undefined) out.label = nonEmpty(options.label, 'label');
    windowId(options, out);
    return out;
  }
  function viewHandle(info) {
    var base = { label: info && info.label, windowId: info && info.windowId };
    return Object.freeze(Object.assign({}, info, {
      update: function (patch) { return views.update(base, patch); },
      setFrame: function (frame) { return views.setFrame(Object.assign({}, base, { frame: frame })); },
      setVisible: function (visible) { return views.setVisible(Object.assign({}, base, { visible: visible })); },
      focus: function () { return views.focus(base); },
      close: function () { return views.close(base); }
    }));
  }
  var viewKeys = ['parent', 'role', 'accessibilityLabel', 'text', 'command', 'url', 'layer', 'visible', 'enabled',
                  'transparent', 'bridge'];
  var commands = Object.freeze({
    invoke: function (value) {
      var name = typeof value === 'string' ? value : (value ? (value.name !== undefined ? value.name : value.id) : undefined);
      return invoke('durezi-zad.command.invoke', { name: nonEmpty(name, 'name') });
    },
    list: function () { return invoke('durezi-zad.command.list', {}); }
  });
  var windows = Object.freeze({
    create: function (options) { return invoke('durezi-zad.window.create', options || {}); },
    list: function () { return invoke('durezi-zad.window.list', {}); },
    focus: function (value) { return invoke('durezi-zad.window.focus', sel(value)); },
    close: function (value) { return invoke('durezi-zad.window.close', sel(value)); }
  });
  var dialogs = Object.freeze({
    openFile: function (options) { return invoke('durezi-zad.dialog.openFile', options || {}); },
    saveFile: function (options) { return invoke('durezi-zad.dialog.saveFile', options || {}); },
    showMessage: function (options) { return invoke('durezi-zad.dialog.showMessage', options || {}); }
  });
  function mimeOf(value) {
    return value && value.mimeType !== undefined ? value.mimeType : (value && value.type !== undefined ? value.type : 'text/plain');
  }
  var clipboard = Object.freeze({
    readText: function () { return invoke('durezi-zad.clipboard.readText', {}); },
    writeText: function (value) { return invoke('durezi-zad.clipboard.writeText', { text: str(pick(value, 'text'), 'text') }); },
    read: function (value) { return invoke('durezi-zad.clipboard.read', { mimeType: mimeOf(value) }); },
    write: function (value) {
      if (typeof value === 'string') return invoke('durezi-zad.clipboard.write', { mimeType: 'text/plain', data: value });
      value = value || {};
      var data = value.data !== undefined ? value.data : (value.text !== undefined ? value.text : value.value);
      return invoke('durezi-zad.clipboard.write', { mimeType: mimeOf(value), data: str(data, 'data') });
    }
  });
  var os = Object.freeze({
    openUrl: function (value) { return invoke('durezi-zad.os.openUrl', { url: nonEmpty(pick(value, 'url'), 'url') }); },
    showNotification: function (value) {
      if (typeof value === 'string') return invoke('durezi-zad.os.showNotification', { title: nonEmpty(value, 'title') });
      value = value || {};
      var out = { title: nonEmpty(value.title, 'title') };
      ['id', 'subtitle', 'body', 'actionLabel', 'actionCommand'].forEach(function (key) {
        if (value[key] !== undefined) out[key] = nonEmpty(value[key], key);
      });
      return invoke('durezi-zad.os.showNotification', out);
    },
    revealPath: function (value) { return invoke('durezi-zad.os.revealPath', { path: nonEmpty(pick(value, 'path'), 'path') }); },
    addRecentDocument: function (value) {
      return invoke('durezi-zad.os.addRecentDocument', { path: nonEmpty(pick(value, 'path'), 'path') });
    },
    clearRecentDocuments: function () { return invoke('durezi-zad.os.clearRecentDocuments', {}); }
  });
  var credentials = Object.freeze({
    set: function (value) {
      value = value || {};
      var secret = value.secret !== undefined ? value.secret : value.value;
      return invoke('durezi-zad.credentials.set', { service: nonEmpty(value.service, 'service'),
        account: nonEmpty(value.account, 'account'), secret: nonEmpty(secret, 'secret') });
    },
    get: function (value) {
      value = value || {};
      return invoke('durezi-zad.credentials.get', { service: nonEmpty(value.service, 'service'), account: nonEmpty(value.account, 'account') });
    },
    delete: function (value) {
      value = value || {};
      return invoke('durezi-zad.credentials.delete', { service: nonEmpty(value.service, 'service'), account: nonEmpty(value.account, 'account') });
    }
  });
  var platform = Object.freeze({
    supports: function (value) {
      var feature = typeof value === 'string' ? value : (value ? (value.feature !== undefined ? value.feature : value.name) : undefined);
      return invoke('durezi-zad.platform.supports', { feature: nonEmpty(feature, 'feature') });
    }
  });
  var webviews = Object.freeze({
    create: function (options) {
      options = options || {};
      var out = webviewBase(options);
      out.url = nonEmpty(options.url, 'url');
      out.frame = frameOf(options, true);
      if (options.layer !== undefined) out.layer = finite(options.layer, 'layer');
      if (options.transparent !== undefined) out.transparent = Boolean(options.transparent);
      if (options.bridge !== undefined) out.bridge = Boolean(options.bridge);
      return invoke('durezi-zad.webview.create', out).then(webviewHandle);
    },
    list: function () { return invoke('durezi-zad.webview.list', {}); },
    setFrame: function (options) {
      options = options || {};
      var out = webviewBase(options);
      if (options.url !== undefined) out.url = options.url;
      out.frame = frameOf(options, true);
      return invoke('durezi-zad.webview.setFrame', out);
    },
    navigate: function (options) {
      options = options || {};
      var out = webviewBase(options);
      out.url = nonEmpty(options.url, 'url');
      return invoke('durezi-zad.webview.navigate', out);
    },
    setZoom: function (options) {
      options = options || {};
      var out = webviewBase(options);
      out.zoom = finite(options.zoom, 'zoom');
      return invoke('durezi-zad.webview.setZoom', out);
    },
    setLayer: function (options) {
      options = options || {};
      var out = webviewBase(options);
      out.layer = finite(options.layer, 'layer');
      return invoke('durezi-zad.webview.setLayer', out);
    },
    close: function (options) { return invoke('durezi-zad.webview.close', webviewBase(options)); }
  });
  var views = Object.freeze({
    create: function (options) {
      options = options || {};
      var out = viewBase(options, true);
      out.kind = options.kind;
      var frame = frameOf(options, false);
      if (frame) out.frame = frame;
      copy(options, out, viewKeys);
      return invoke('durezi-zad.view.create', out).then(viewHandle);
    },
    list: function () { return invoke('durezi-zad.view.list', {}); },
    update: function (options, patch) {
      var source = typeof options === 'string' ? Object.assign({ label: options }, patch || {})
                                                 : Object.assign({}, options || {}, patch || {});
      var out = viewBase(source, true);
      var frame = frameOf(source, false);
      if (frame) out.frame = frame;
      copy(source, out, ['layer', 'visible', 'enabled', 'role', 'accessibilityLabel', 'text', 'command', 'url']);
      return invoke('durezi-zad.view.update', out).then(viewHandle);
    },
    setFrame: function (options) {
      options = options || {};
      var out = viewBase(options, true);
      out.frame = frameOf(options, true);
      return invoke('durezi-zad.view.setFrame', out).then(viewHandle);
    },
    setVisible: function (options) {
      options = options || {};
      var out = viewBase(options, true);
      if (options.visible === undefined) throw new TypeError('visible is required');
      out.visible = Boolean(options.visible);
      return invoke('durezi-zad.view.setVisible', out).then(viewHandle);
    },
    focus: function (options) {
      var source = typeof options === 'string' ? { label: options } : (options || {});
      return invoke('durezi-zad.view.focus', viewBase(source, true)).then(viewHandle);
    },
    focusNext: function (options) {
      var out = {};
      windowId(options || {}, out);
      return invoke('durezi-zad.view.focusNext', out).then(viewHandle);
    },
    focusPrevious: function (options) {
      var out = {};
      windowId(options || {}, out);
      return invoke('durezi-zad.view.focusPrevious', out).then(viewHandle);
    },
    close: function (options) { return invoke('durezi-zad.view.close', viewBase(options, true)); }
  });
  var api = Object.freeze({
    invoke: invoke, on: on, off: off, commands: commands, windows: windows, dialogs: dialogs,
    clipboard: clipboard, os: os, credentials: credentials, platform: platform, webviews: webviews,
    views: views, _complete: complete, _emit: emit
  });
  try {
    Object.defineProperty(window, 'orbel', { value: api, configurable: false, enumerable: false, writable: false });
  } catch (ignored) {
  }
})();
)JS";

// Window-drag areas: one constructed style sheet (no inline styles, so the page's content policy
// need not allow them) and a primary-button press listener in the top-level document.
constexpr std::string_view kDragAdapterScript = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  function install() {
    try {
      var sheet = new CSSStyleSheet();
      sheet.replaceSync('[data-native-window-drag]{user-select:none;-webkit-user-select:none}');
      document.adoptedStyleSheets = document.adoptedStyleSheets.concat([sheet]);
    } catch (ignored) {
    }
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', install); else install();
  window.addEventListener('mousedown', function (event) {
    // The second press of a double click starts no drag, so the page hears the double click.
    if (event.button !== 0 || event.detail > 1 || !(event.target instanceof Element)) return;
    var area = event.target.closest('[data-native-window-drag]');
    if (!area || event.target.closest('[data-native-window-drag-exclude]')) return;
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.orbelWindowDrag) handlers.orbelWindowDrag.postMessage(SENDER_TOKEN);
    event.preventDefault();
  }, true);
})();
)JS";

}  // namespace

namespace {

// The script with its sender token in place of SENDER_TOKEN, as a string literal.
std::string withToken(std::string_view script, std::string_view token) {
  // The quotes are added here because the placeholder stands bare in the scripts. The token is not
  // escaped, so it must hold no quote, backslash or line break; hex digits meet that.
  const std::string literal = "'" + std::string(token) + "'";
  std::string out(script);
  // Each search resumes at the position the last replacement left, and npos ends the loop. With
  // the token 0f1e, postMessage(SENDER_TOKEN + text) becomes postMessage('0f1e' + text).
  for (std::size_t at = out.find("SENDER_TOKEN"); at != std::string::npos; at = out.find("SENDER_TOKEN", at)) {
    // 12 is the length of the word SENDER_TOKEN; renaming the placeholder means changing this
    // count as well as both searches and the scripts.
    out.replace(at, 12, literal);
    // Stepping over the inserted literal keeps the token's own text out of the next search, so the
    // loop ends whatever the token holds.
    at += literal.size();
  }
  return out;
}

}  // namespace

// The bridge script names the placeholder once, inside post, which all its requests pass through,
// so a single replacement marks them all.
std::string bridgeScriptSource(std::string_view senderToken) { return withToken(kBridgeScript, senderToken); }
std::string dragAdapterScriptSource(std::string_view senderToken) {
  // Here the token is the whole message: the drag handler gets no command or payload after it,
  // unlike the bridge handler, which gets JSON text behind the token.
  return withToken(kDragAdapterScript, senderToken);
}

// The reply becomes part of the program text, so it has to be a complete JavaScript expression
// already; nothing is quoted or checked here. The leading test of window.orbel turns the script
// into a no-op in a page that has no bridge object.
std::string completionScript(std::string_view reply) {
  std::string script = "window.orbel&&window.orbel._complete(";
  // An empty reply would leave _complete() without an argument. With {} the page computes the id
  // '', which matches no pending request because ids start at "1", so the call returns without
  // settling anything.
  script.append(reply.empty() ? std::string_view("{}") : reply);
  script.append(");");
  return script;
}

namespace {

bool isHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// No VT or FF (the bridge's check refuses them raw inside a string, so any is between tokens) and
// every backslash starts one of JSON's escapes.
bool readsAsJson(std::string_view reply) noexcept {
  // This is no full JSON parse. It looks only for the points where a script accepts more than
  // JSON.parse does, and relies on the text having the shape of JSON otherwise.
  const char* data = reply.data();
  const std::size_t n = reply.size();
  // The length is tested first, so an empty view, whose data pointer may be null, does not reach
  // memchr. Empty text is refused because JSON.parse throws on it. VT and FF are white space to a
  // script but a syntax error to JSON.parse.
  if (n == 0 || std::memchr(data, '\v', n) != nullptr || std::memchr(data, '\f', n) != nullptr) return false;
  // The scan jumps from backslash to backslash instead of visiting each byte, which keeps long
  // replies with few escapes cheap. A text without a backslash skips the loop and is accepted.
  for (const void* hit = std::memchr(data, '\\', n); hit != nullptr;) {
    const auto i = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    // A backslash as the last byte has nothing to escape; the test also keeps the read of data[i +
    // 1] within the view.
    if (i + 1 >= n) return false;
    // Resuming after the escaped character keeps pairs together: in \\q the second backslash
    // belongs to the first, so the q is plain text, while \q on its own reaches the default case
    // and is refused.
    std::size_t next = i + 2;
    switch (data[i + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (i + 6 > n) return false;
        for (std::size_t k = i + 2; k < i + 6; ++k)
          if (!isHexDigit(data[k])) return false;
        next = i + 6;
        break;
      // Catches what a script allows and JSON does not, such as \x41, or a backslash before a line
      // feed, which continues the line in a script.
      default: return false;
    }
    // next is at most n here, since both escape lengths were checked against the end. When it
    // equals n the text is used up, and the null pointer ends the loop with success.
    hit = next < n ? std::memchr(data + next, '\\', n - next) : nullptr;
  }
  return true;
}

// "__proto__" spelled out holds "proto"; spelled with an escaped p, r, o or t it holds "\u006" or
// "\u007". A reply that holds none of the three cannot name such a member.
bool mayNameTheProtoMember(std::string_view reply) noexcept {
  // The answer may be a false yes: "prototype" or "protocol" in a plain value matches too. That
  // costs only a detour through JSON.parse, which gives the same value, whereas a false no would
  // let the member turn into a prototype. The shortened escapes cover p (0070), r (0072), o (006f
  // or 006F) and t (0074) in either letter case.
  return reply.find("proto") != std::string_view::npos || reply.find("\\u006") != std::string_view::npos ||
         reply.find("\\u007") != std::string_view::npos;
}

}  // namespace

bool isWebText(std::string_view reply) noexcept {
  // The NUL needs its own search because U+0000 is a valid UTF-8 character, so a text such as a,
  // NUL, b is sound UTF-8 and still has to be refused.
  return platform::json::isValidUtf8(reply) && std::memchr(reply.data(), 0, reply.size()) == nullptr;
}

bool deliversAsParsedArgument(std::string_view reply) noexcept {
  // A reply of 16,383 bytes without such a name stops here and goes as a script; one of 16,384
  // bytes goes on to the next test. Length is compared first, so the substring searches run only
  // on short replies.
  if (reply.size() < kParsedReplyBytes && !mayNameTheProtoMember(reply)) return false;
  // Length or a __proto__ name alone is not enough: {"__proto__":"\q"} still gets false, because
  // JSON.parse would throw on the \q and the page's promise would stay unsettled.
  return readsAsJson(reply);
}

namespace {

// `text` as a JavaScript string literal in double quotes.
std::string quotedForScript(std::string_view text) {
  // Used both for event names and for whole JSON texts. A JSON text is then decoded twice, first
  // as a literal and then by JSON.parse, so its own escapes must survive the first pass: \n in the
  // detail is written as \\n, and JSON.parse receives \n again.
  std::string quoted = "\"";
  // Room for the text and its two quotes; escapes make the string longer, and it then grows as
  // usual.
  quoted.reserve(text.size() + 2);
  for (const char c : text) {
    switch (c) {
      case '\b': quoted += "\\b"; break;
      case '\t': quoted += "\\t"; break;
      case '\n': quoted += "\\n"; break;
      case '\f': quoted += "\\f"; break;
      case '\r': quoted += "\\r"; break;
      case '\\': quoted += "\\\\"; break;
      case '"': quoted += "\\\""; break;
      default:
        // The cast matters where char is signed: the bytes of a non-ASCII character, such as C3
        // A9, would be negative, count as below 0x20 and be escaped one by one. As unsigned values
        // they pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          quoted += fmt::format("\\u00{:02x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          quoted.push_back(c);
        }
    }
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace

// The name may hold any characters, since it is quoted, but detail is taken as JSON and is not
// validated here.
std::string emitScript(std::string_view name, std::string_view detail) {
  // A detail that may name a member "__proto__" is read with JSON.parse, which keeps it a member,
  // where the script's object literal would make it the object's prototype.
  std::string value = detail.empty() ? std::string("null") : std::string(detail);
  // {"__proto__":1} becomes JSON.parse("{\"__proto__\":1}"). Both conditions are needed: a detail
  // that JSON.parse would refuse stays a plain script expression, so the event still goes out. An
  // empty detail names no member and keeps the null set above.
  if (mayNameTheProtoMember(detail) && readsAsJson(detail)) value = "JSON.parse(" + quotedForScript(detail) + ")";
  // The wrapping function keeps name and detail out of the page's global scope, where var name
  // would overwrite window.name, and makes the early return legal. That return prevents a second
  // event, because _emit dispatches the same CustomEvent itself. Doubled braces are fmt's spelling
  // of single ones; braces inside the inserted values are left alone.
  return fmt::format(
      "(function(){{var name={};var detail={};if(window.orbel&&window.orbel._emit){{window.orbel._emit(name,detail);"
      "return;}}window.dispatchEvent(new CustomEvent('durezi-zad:'+name,{{detail:detail}}));}})();",
      quotedForScript(name), value);
}

}  // namespace ui::host_gtk
