/*
 * Maps a numeric HTTP status to a fixed word through one switch, with no state and no allocation.
 * Each result is a view of a string literal, so it stays valid for the whole run of the program
 * and may be kept freely.
 */
#include "platform/http/status_words.h"

namespace platform::http {

// Takes any 16-bit value, in the range of HTTP codes or not, and does not fail. A new code needs
// its own case; the compiler refuses a number listed twice.
std::string_view statusWord(std::uint16_t status) noexcept {
  switch (status) {
    case 100: return "continue";
    case 101: return "switching_protocols";
    case 102: return "processing";
    case 103: return "early_hints";
    case 200: return "ok";
    case 201: return "created";
    case 202: return "accepted";
    // Words are not derived mechanically from the standard phrases: this one and 407 are
    // shortened, while 431 is spelled out. Changing a word changes what callers print or compare.
    case 203: return "non_authoritative_info";
    case 204: return "no_content";
    case 205: return "reset_content";
    case 206: return "partial_content";
    case 207: return "multi_status";
    case 208: return "already_reported";
    case 226: return "im_used";
    case 300: return "multiple_choice";
    case 301: return "moved_permanently";
    case 302: return "found";
    case 303: return "see_other";
    case 304: return "not_modified";
    case 305: return "use_proxy";
    // 306 has no case between 305 and this one, so it gives "unknown".
    case 307: return "temporary_redirect";
    case 308: return "permanent_redirect";
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 402: return "payment_required";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 405: return "method_not_allowed";
    case 406: return "not_acceptable";
    case 407: return "proxy_auth_required";
    case 408: return "request_timeout";
    case 409: return "conflict";
    case 410: return "gone";
    case 411: return "length_required";
    case 412: return "precondition_failed";
    case 413: return "payload_too_large";
    case 414: return "uri_too_long";
    case 415: return "unsupported_media_type";
    case 416: return "range_not_satisfiable";
    case 417: return "expectation_failed";
    case 418: return "teapot";
    case 421: return "misdirected_request";
    case 422: return "unprocessable_entity";
    case 423: return "locked";
    case 424: return "failed_dependency";
    case 425: return "too_early";
    case 426: return "upgrade_required";
    case 428: return "precondition_required";
    case 429: return "too_many_requests";
    case 431: return "request_header_fields_too_large";
    case 451: return "unavailable_for_legal_reasons";
    case 500: return "internal_server_error";
    case 501: return "not_implemented";
    case 502: return "bad_gateway";
    case 503: return "service_unavailable";
    case 504: return "gateway_timeout";
    case 505: return "http_version_not_supported";
    case 506: return "variant_also_negotiates";
    case 507: return "insufficient_storage";
    case 508: return "loop_detected";
    case 510: return "not_extended";
    case 511: return "network_authentication_required";
    // There is no fallback by class: 299 does not become "ok", nor 599 "internal_server_error".
    // Callers that need the class must look at the number itself.
    default: return "unknown";
  }
}

}  // namespace platform::http
