/*
 * Wraps the expat C parser so that XmlHandler objects receive start, end and text calls with
 * namespace prefixes cut off. ParseState carries the handler and any caught exception through
 * expat's user-data pointer. guarded stores the first exception and stops the parser, and
 * stream_xml rethrows it after XML_Parse returns, so a handler's error surfaces unchanged and
 * ahead of the generic malformed-XML error.
 */
#include "app/services/planning/xml_stream.h"

#include <expat.h>

#include <climits>
#include <exception>
#include <memory>

#include "app/core/errors.h"
#include "app/services/planning/workbook_reader.h"

namespace app::services::planning {

namespace {

std::string_view local_part(const char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  // The cut is made at the last colon. Example: "x:row" gives "row", and a name without a colon is
  // returned whole.
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

struct ParseState {
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  std::exception_ptr failure;
};

// Runs one handler call; a throw stops the parser and is kept for later
// (no exception may cross the C parser's frames).
template <class F>
void guarded(void* data, F&& f) {
  auto* s = static_cast<ParseState*>(data);
  // Once a failure is stored, every later callback is skipped, so the handler sees no events after
  // its own throw.
  if (s->failure) return;
  try {
    f(*s->handler);
  } catch (...) {
    s->failure = std::current_exception();
    XML_StopParser(s->parser, XML_FALSE);
  }
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  guarded(data, [&](XmlHandler& h) { h.start(local_part(name), attrs); });
}
void XMLCALL on_end(void* data, const XML_Char* name) {
  guarded(data, [&](XmlHandler& h) { h.end(local_part(name)); });
}
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  guarded(data, [&](XmlHandler& h) { h.text(std::string_view(s, static_cast<size_t>(len))); });
}
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Starting any DOCTYPE fails the parse through the same guarded path as a handler throw, before
  // any entity declaration inside it is read.
  guarded(data, [](XmlHandler&) { throw ValidationError(INVALID_WORKBOOK_MESSAGE); });
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

const char* xml_attribute(const char** attributes, std::string_view local) {
  for (const char** a = attributes; a && a[0]; a += 2) {
    // Prefixes are ignored, so "r:id" and "id" both match "id", and the first match in attribute
    // order wins.
    if (local_part(a[0]) == local) return a[1];
  }
  return nullptr;
}

void stream_xml(const std::string& data, XmlHandler& handler) {
  // XML_Parse takes an int length, so larger input is refused rather than truncated by the cast.
  if (data.size() > static_cast<size_t>(INT_MAX)) throw ValidationError(INVALID_WORKBOOK_MESSAGE);
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate("UTF-8"));
  if (!parser) throw std::bad_alloc();
  // state lives on this frame and is handed to expat as user data, so it is valid only during the
  // XML_Parse call below. The unique_ptr frees the parser on every exit, throws included.
  ParseState state{parser.get(), &handler, nullptr};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  // The whole part is parsed in one final call. The stored handler exception is checked first,
  // because stopping the parser also makes the status an error.
  const XML_Status status = XML_Parse(parser.get(), data.data(), static_cast<int>(data.size()), XML_TRUE);
  if (state.failure) std::rethrow_exception(state.failure);
  if (status != XML_STATUS_OK) throw ValidationError(INVALID_WORKBOOK_MESSAGE);
}

}  // namespace app::services::planning
