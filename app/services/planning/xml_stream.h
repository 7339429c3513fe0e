#pragma once
// A streaming XML reader for uploaded package parts: the parser hands each
// element's local name ("x:row" -> "row"), attributes and character data to
// a handler as it goes, so limits are counted while the text streams through
// and no tree of the part is ever built. A DOCTYPE (and with it every entity
// declaration) is refused, as is malformed XML.
#include <string>
#include <string_view>

namespace app::services::planning {

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // `attributes` alternates names and values and ends with a null pointer.
  virtual void start(std::string_view local, const char** attributes) = 0;
  virtual void end(std::string_view local) = 0;
  virtual void text(std::string_view chars) = 0;
};

// The value of the attribute with that local name, or nullptr.
const char* xml_attribute(const char** attributes, std::string_view local);

// Streams `data` through `handler`. Malformed XML or a DOCTYPE throws
// ValidationError with the invalid-workbook message; an exception thrown by
// the handler stops the parse and is passed on unchanged.
void stream_xml(const std::string& data, XmlHandler& handler);

}  // namespace app::services::planning
